/*
 * Assembles ZIP archives in memory from entry descriptions. For each entry, build_zip appends a
 * local header and data to one buffer and a matching central directory record to another, then
 * joins them and adds the end record. The zip_ helpers fill in ordinary Unix entries, which a test
 * can alter before building, so false claims go into the headers as given.
 */
#include "support/zip_builder.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

namespace quarrydon::testing {

namespace {

// Growing byte buffer that writes integers in little-endian order whatever the host's own order.
// For example, u32(0x04034b50) appends 50 4B 03 04, the "PK" signature of a local header. Values
// wider than the field lose their upper bytes.
class Bytes {
public:
    void u16(std::uint64_t v) { put(v, 2); }
    void u32(std::uint64_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void text(const std::string& s) { out_ += s; }
    std::size_t size() const { return out_.size(); }
    std::string& str() { return out_; }

private:
    void put(std::uint64_t v, int n) {  // little-endian
        for (int i = 0; i < n; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    std::string out_;
};

// A 32-bit size field holding this value tells readers to look in the ZIP64 extra field, so a real
// size equal to it needs ZIP64 as well.
constexpr std::uint64_t k_zip64_marker = 0xFFFFFFFF;

}  // namespace

std::string deflate_raw(const std::string& content) {
    z_stream stream{};
    // Negative window bits select a raw stream without zlib's header and checksum, the form ZIP
    // entries hold.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        ADD_FAILURE() << "deflateInit2 failed";
        return {};
    }
    // deflateBound gives the worst-case size, so a single call with Z_FINISH can complete; the
    // string is then cut to the bytes produced.
    std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) ADD_FAILURE() << "deflate did not finish";
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

ZipEntry zip_file(std::string name, std::string content, std::uint32_t mode) {
    // The mode goes into the upper 16 bits: 0100644 is 0x81A4, giving attributes of 0x81A40000.
    // Host 3 tells readers to interpret them as a Unix mode.
    return ZipEntry{std::move(name), std::move(content), 0, std::nullopt, 3, mode << 16, 0, false,
                    std::nullopt};
}

ZipEntry zip_deflated(std::string name, std::string content, std::uint32_t mode) {
    ZipEntry entry = zip_file(std::move(name), std::move(content), mode);
    entry.method = 8;
    return entry;
}

ZipEntry zip_folder(std::string name) { return zip_file(std::move(name), "", 040755); }

std::string build_zip(const std::vector<ZipEntry>& entries) {
    Bytes archive;
    Bytes directory;
    for (const ZipEntry& entry : entries) {
        // Bytes supplied by the test win over the method, so they are never compressed again.
        const std::string data = entry.stored_bytes ? *entry.stored_bytes
                                 : entry.method == 8 ? deflate_raw(entry.content)
                                                     : entry.content;
        const std::uint64_t size = entry.declared_size.value_or(entry.content.size());
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                  static_cast<uInt>(entry.content.size())));
        // XOR with a nonzero constant always changes the value, so the stated CRC cannot match by
        // chance.
        if (entry.wrong_crc) crc ^= 0x5A5A5A5A;
        // A declared size alone can trigger this: 0x100000000 with ten stored bytes puts the
        // marker in both size fields and the values 0x100000000 and 10 in the extra field.
        const bool zip64 = size >= k_zip64_marker || data.size() >= k_zip64_marker;
        const std::uint16_t needed = zip64 ? 45 : 20;
        Bytes extra;
        if (zip64) {
            extra.u16(0x0001);
            // The length covers the two 8-byte sizes that follow, uncompressed first.
            extra.u16(16);
            extra.u64(size);
            extra.u64(data.size());
        }
        // Taken before the local header is appended, because the directory record must point at
        // the header's first byte.
        const std::size_t offset = archive.size();

        archive.u32(0x04034b50);
        archive.u16(needed);
        archive.u16(entry.flags);
        archive.u16(entry.method);
        archive.u16(0);     // time
        archive.u16(0x21);  // date: 1980-01-01
        archive.u32(crc);
        archive.u32(zip64 ? k_zip64_marker : data.size());
        archive.u32(zip64 ? k_zip64_marker : size);
        archive.u16(entry.name.size());
        archive.u16(extra.size());
        archive.text(entry.name);
        archive.text(extra.str());
        archive.text(data);

        directory.u32(0x02014b50);
        // High byte is the host, low byte the format version 2.0: host 3 gives 0x0314.
        directory.u16(static_cast<std::uint16_t>(entry.host) << 8 | 20);
        directory.u16(needed);
        directory.u16(entry.flags);
        directory.u16(entry.method);
        directory.u16(0);
        directory.u16(0x21);
        directory.u32(crc);
        directory.u32(zip64 ? k_zip64_marker : data.size());
        directory.u32(zip64 ? k_zip64_marker : size);
        directory.u16(entry.name.size());
        directory.u16(extra.size());
        directory.u16(0);  // comment
        directory.u16(0);  // disk
        directory.u16(0);  // internal attributes
        directory.u32(entry.external_attributes);
        directory.u32(offset);
        directory.text(entry.name);
        directory.text(extra.str());
    }
    // Read before the directory is appended, so it marks where the directory starts.
    const std::size_t directory_offset = archive.size();
    archive.text(directory.str());
    archive.u32(0x06054b50);
    archive.u16(0);
    archive.u16(0);
    archive.u16(entries.size());
    archive.u16(entries.size());
    archive.u32(directory.size());
    archive.u32(directory_offset);
    archive.u16(0);
    return std::move(archive.str());
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes buffered data, so the check below also catches a write that fails only at
    // that point.
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace quarrydon::testing
