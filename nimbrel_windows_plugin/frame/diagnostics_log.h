#pragma once
// The plugin's in-memory diagnostics: recent lines of the current session, categorised and
// bounded, for the caller's debug snapshot. Nothing is written to disk.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace nimbrel {

class DiagnosticsLog {
public:
    static constexpr size_t kMaxLineBytes = 16384;
    static constexpr uint64_t kMaxTotalBytes = 131072;
    static constexpr size_t kMaxSnapshotRecords = 300;
    static constexpr uint64_t kMaxSnapshotBytes = 65472;
    static constexpr const char* kSnapshotHeader = "--- Windows Xray/tun2socks diagnostics ---";

    // The process-wide log, created on first use.
    static DiagnosticsLog& Instance();

    DiagnosticsLog() = default;
    DiagnosticsLog(const DiagnosticsLog&) = delete;
    DiagnosticsLog& operator=(const DiagnosticsLog&) = delete;

    // Starts a new generation with no records; returns it.
    uint64_t Reset();
    // Appends under the current generation.
    void Append(std::string_view category, std::string_view message);
    // Appends only while `generation` is still current, so late writers of an earlier
    // session cannot mix into the next one.
    void Append(uint64_t generation, std::string_view category, std::string_view message);
    uint64_t CurrentGeneration() const;
    // Header plus the newest records that fit, oldest first; empty when there are none.
    std::string Snapshot() const;

    // Sum over the records of (length + 1).
    uint64_t CountedBytes() const;

    // The well-formed UTF-8 subset of `text`: invalid bytes are dropped, never replaced.
    static std::string SanitizeUtf8(std::string_view text);

private:
    mutable std::mutex mutex_;
    std::deque<std::string> records_;
    uint64_t bytes_ = 0;
    uint64_t generation_ = 0;
};

}  // namespace nimbrel
