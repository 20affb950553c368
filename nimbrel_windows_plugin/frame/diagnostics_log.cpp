#include "frame/diagnostics_log.h"

#include "frame/process_end.h"

#include <new>
#include <vector>

namespace nimbrel {
namespace {

bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Keeps the last kMaxLineBytes of an over-long line, starting at a character boundary.
std::string_view KeepTail(std::string_view line) {
    if (line.size() <= DiagnosticsLog::kMaxLineBytes) return line;
    line.remove_prefix(line.size() - DiagnosticsLog::kMaxLineBytes);
    size_t skip = 0;
    while (skip < line.size() && IsContinuation(static_cast<unsigned char>(line[skip]))) ++skip;
    line.remove_prefix(skip);
    return line;
}

}  // namespace

DiagnosticsLog& DiagnosticsLog::Instance() {
    // Freed at exit like any static, except when the process is ending (see process_end.h): the
    // heap may then be held by a thread that no longer exists, and the system takes it all back.
    struct Holder {
        alignas(DiagnosticsLog) unsigned char storage[sizeof(DiagnosticsLog)];
        DiagnosticsLog* log = new (storage) DiagnosticsLog;
        Holder() = default;
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() {
            if (!process_end::Ending()) log->~DiagnosticsLog();
        }
    };
    static Holder holder;
    return *holder.log;
}

std::string DiagnosticsLog::SanitizeUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        size_t len = 0;
        if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            len = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            len = 4;
        bool ok = len != 0 && i + len <= n;
        if (ok) {
            unsigned char lo = 0x80, hi = 0xBF;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;
            else if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
            ok = p[i + 1] >= lo && p[i + 1] <= hi;
            for (size_t k = 2; ok && k < len; ++k) ok = IsContinuation(p[i + k]);
        }
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            ++i;  // drop the byte and look again at the next one
        }
    }
    return out;
}

uint64_t DiagnosticsLog::Reset() {
    std::lock_guard lock(mutex_);
    records_.clear();
    bytes_ = 0;
    return ++generation_;
}

uint64_t DiagnosticsLog::CurrentGeneration() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

uint64_t DiagnosticsLog::CountedBytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void DiagnosticsLog::Append(std::string_view category, std::string_view message) {
    // A Reset between reading the generation and appending drops the message, as it should:
    // the message belonged to the session that just ended.
    Append(CurrentGeneration(), category, message);
}

void DiagnosticsLog::Append(uint64_t generation, std::string_view category, std::string_view message) {
    std::string cat = SanitizeUtf8(category);
    for (char& c : cat)
        if (c == '\r' || c == '\n') c = ' ';

    // Everything that does not need the records is done before taking the lock.
    std::vector<std::string> records;
    size_t start = 0;
    while (start <= message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string_view::npos) end = message.size();
        std::string line;
        for (char c : message.substr(start, end - start))
            if (c != '\r') line.push_back(c);
        start = end + 1;
        if (line.empty()) continue;
        std::string clean = SanitizeUtf8(KeepTail(line));
        if (clean.empty()) continue;
        records.push_back("[" + cat + "] " + clean);
    }
    if (records.empty()) return;

    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    for (auto& r : records) {
        bytes_ += r.size() + 1;
        records_.push_back(std::move(r));
    }
    while (bytes_ > kMaxTotalBytes && !records_.empty()) {
        bytes_ -= records_.front().size() + 1;
        records_.pop_front();
    }
}

std::string DiagnosticsLog::Snapshot() const {
    std::lock_guard lock(mutex_);
    if (records_.empty()) return {};
    size_t chosen = 1;
    uint64_t sum = records_.back().size() + 1;
    while (chosen < records_.size() && chosen < kMaxSnapshotRecords) {
        const std::string& older = records_[records_.size() - 1 - chosen];
        if (sum + older.size() + 1 > kMaxSnapshotBytes) break;
        sum += older.size() + 1;
        ++chosen;
    }
    std::string out = kSnapshotHeader;
    out += '\n';
    out.reserve(out.size() + sum);
    for (size_t i = records_.size() - chosen; i < records_.size(); ++i) {
        out += records_[i];
        out += '\n';
    }
    return out;
}

}  // namespace nimbrel
