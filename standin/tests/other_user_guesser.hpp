// Someone else on the machine guessing passwords at a name: a child process of the test that runs
// as another user (nobody) and keeps many connections at once to the service on 127.0.0.1, each
// sending a sign-in with a wrong password and, once answered, the next one. The child is made at
// construction, before the test starts any threads, and uses none itself: one poll loop drives
// all its connections.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace tarnovexilium::testing {

class OtherUserGuesser {
public:
    static constexpr uid_t k_user = 65534;  // nobody

    // Forks the child, which turns into the other user and waits for start(). Fails the test when
    // it cannot (only root can run it).
    OtherUserGuesser();
    ~OtherUserGuesser();  // stops and reaps the child
    OtherUserGuesser(const OtherUserGuesser&) = delete;
    OtherUserGuesser& operator=(const OtherUserGuesser&) = delete;

    // Starts guessing at the name with that many connections at once.
    void start(int port, const std::string& name, int connections);
    // Waits until the child has had the given number of answers, or the time is up.
    bool answered(int count, std::chrono::milliseconds limit);

    struct Counts {
        long wrong_password = 0;  // 401 with the wrong-password message
        long otherwise = 0;       // any other answer
        long unanswered = 0;      // connections closed without an answer, or never made
    };
    // Stops the child and returns what its guesses got.
    Counts stop();

private:
    pid_t child_ = -1;
    int to_child_ = -1;    // start, then end of file to stop
    int from_child_ = -1;  // a byte per answer, then the counts
    long answers_ = 0;
};

}  // namespace tarnovexilium::testing
