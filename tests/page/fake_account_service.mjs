// A fake account service for the page tests: a real HTTP server on 127.0.0.1 that records every
// request it receives and answers from a script. Each route ("POST /v1/auth/login") has a default
// answer that the launcher accepts; a test queues other answers in front of it, or holds a request
// open until the test lets it go.
import http from 'node:http';

export class FakeAccountService {
  #server;
  #queued = new Map();
  #sessions = 0;
  requests = [];

  static async start() {
    const service = new FakeAccountService();
    service.#server = http.createServer((request, response) => service.#handle(request, response));
    await new Promise((resolve) => service.#server.listen(0, '127.0.0.1', resolve));
    return service;
  }

  get url() {
    return `http://127.0.0.1:${this.#server.address().port}`;
  }

  // The requests recorded so far for one route, e.g. service.received('POST /v1/auth/login').
  received(route) {
    return this.requests.filter((request) => `${request.method} ${request.path}` === route);
  }

  // Answers the next requests of a route in order: each answer is {status, body} or an async
  // function of the recorded request that returns one.
  answer(route, ...answers) {
    this.#queued.set(route, [...(this.#queued.get(route) ?? []), ...answers]);
  }

  // Keeps the next request of a route waiting until release() is called; then the route's
  // default answer goes out. `arrived` settles once the request is here.
  hold(route) {
    let release;
    let arrived;
    const released = new Promise((resolve) => (release = resolve));
    const here = new Promise((resolve) => (arrived = resolve));
    this.answer(route, async (request) => {
      arrived();
      await released;
      return this.#defaultAnswer(request);
    });
    return { arrived: here, release };
  }

  async close() {
    this.#server.closeAllConnections();
    await new Promise((resolve) => this.#server.close(resolve));
  }

  #defaultAnswer(request) {
    const signIn = () => ({
      status: 200,
      body: {
        session_token: `session-${++this.#sessions}`,
        social: { me: { registered: true, name: `Pilot ${request.body.username}` } },
      },
    });
    switch (`${request.method} ${request.path}`) {
      case 'POST /v1/auth/login':
      case 'POST /v1/auth/register':
        return signIn();
      case 'POST /v1/auth/password':
        return { status: 200, body: { session_token: `session-${++this.#sessions}` } };
      case 'POST /v1/auth/logout':
      case 'GET /v1/hangar':
        return { status: 200, body: {} };
      default:
        return { status: 404, body: { error: 'Not found' } };
    }
  }

  async #handle(request, response) {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const text = Buffer.concat(chunks).toString('utf8');
    let body;
    try {
      body = text === '' ? undefined : JSON.parse(text);
    } catch {
      body = text;
    }
    const recorded = { method: request.method, path: request.url, headers: request.headers, body };
    this.requests.push(recorded);

    const route = `${recorded.method} ${recorded.path}`;
    const next = this.#queued.get(route)?.shift();
    const answer = typeof next === 'function' ? await next(recorded) : next ?? this.#defaultAnswer(recorded);
    const bytes = JSON.stringify(answer.body);
    response.writeHead(answer.status, {
      'Content-Type': 'application/json',
      'Content-Length': Buffer.byteLength(bytes),
    });
    response.end(bytes);
  }
}
