/*
 * Checks the diagnostics log from the outside: messages go in through Append, and the results are
 * read back through Snapshot and CountedBytes. The table-driven tests build a new log for each
 * case, so no records carry over between cases. The expected numbers follow from the log's limits
 * and from the four bytes that "[c] " puts before a line, so changing a limit or the record format
 * means working them out again. The last test runs writers, a resetter and a reader against one
 * log.
 */
#include "frame/diagnostics_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

namespace nimbrel {
namespace {

// Splits a snapshot into its records after checking and removing the header. An empty snapshot has
// no first line, so it gives an empty vector without a header check. Splitting at line feeds is
// exact because neither the category nor the text of a record can contain one.
std::vector<std::string> Records(const DiagnosticsLog& log) {
    std::vector<std::string> out;
    std::istringstream in(log.Snapshot());
    std::string line;
    if (!std::getline(in, line)) return out;
    EXPECT_EQ(line, DiagnosticsLog::kSnapshotHeader);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Each case checks both the records and the byte count, so a line that is skipped must not leave
// anything behind in the count.
TEST(DiagnosticsLog, MessagesBecomeOneRecordPerLine) {
    struct Case {
        const char* what;
        std::string category;
        std::string message;
        std::vector<std::string> records;
    };
    const std::vector<Case> cases = {
        {"CR LF, LF and an empty line", "runtime", "a\r\nb\n\nc", {"[runtime] a", "[runtime] b", "[runtime] c"}},
        {"CR anywhere is left out", "vpn", "x\ry\r", {"[vpn] xy"}},
        {"only line ends", "runtime", "\r\n\n\r\r\n", {}},
        {"empty message", "runtime", "", {}},
        {"LF inside the category", "ru\nntime", "m", {"[ru ntime] m"}},
        {"CR inside the category", "a\rb", "m", {"[a b] m"}},
        {"lone 0xFF",
         "runtime",
         "ab\xFF"
         "c",
         {"[runtime] abc"}},
        {"cut-off three-byte sequence", "runtime", "ok \xE2\x82", {"[runtime] ok "}},
        {"line made only of invalid bytes is skipped", "runtime", "\xFF\xC0\x80\nkept", {"[runtime] kept"}},
        {"invalid bytes in the category", "run\xFEtime\xE2", "m", {"[runtime] m"}},
        {"overlong and surrogate forms", "v", "\xE0\x80\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xF5\x80", {"[v] |||"}},
        {"well-formed multi-byte text is kept",
         "v",
         "Привет \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF",
         {"[v] Привет \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF"}},
        {"free-text category", "", "m", {"[] m"}},
    };
    for (const auto& c : cases) {
        DiagnosticsLog log;
        log.Append(c.category, c.message);
        EXPECT_EQ(Records(log), c.records) << c.what;
        // Each record counts one byte more than its length, for the line feed it gets in a
        // snapshot: "[runtime] a" is 11 bytes and counts 12, so the first case adds up to 36.
        uint64_t expected = 0;
        for (const auto& r : c.records) expected += r.size() + 1;
        EXPECT_EQ(log.CountedBytes(), expected) << c.what;
    }
}

TEST(DiagnosticsLog, LongLinesKeepTheirEndFromACharacterBoundary) {
    struct Case {
        const char* what;
        std::string line;
        size_t kept;
    };
    // The first 3616 bytes differ from the rest, so keeping the wrong end of the 20000 would show
    // in the comparison.
    std::string ascii = std::string(3616, 'h') + std::string(16384, 't');
    std::string cyrillic;
    for (int i = 0; i < 10000; ++i) cyrillic += "ж";  // 20000 bytes
    std::string three;                                // 3-byte characters: the cut falls inside one
    // The cut falls at byte 18000 - 16384 = 1616, the last byte of the character that starts at
    // 1614. That one continuation byte is skipped, which leaves 16383. In the Cyrillic case the
    // cut at 3616 is even and already on a boundary.
    for (int i = 0; i < 6000; ++i) three += "\xE2\x82\xAC";
    const std::vector<Case> cases = {
        {"exactly the cap", std::string(16384, 'x'), 16384},
        {"20000 ASCII bytes", ascii, 16384},
        {"20000 bytes of two-byte characters", cyrillic, 16384},
        {"18000 bytes of three-byte characters", three, 16383},
    };
    for (const auto& c : cases) {
        DiagnosticsLog log;
        log.Append("c", c.line);
        auto records = Records(log);
        ASSERT_EQ(records.size(), 1u) << c.what;
        // Removes the "[c] " prefix, which is added after the cut and so does not count towards
        // the line cap.
        std::string kept = records[0].substr(4);
        EXPECT_EQ(kept.size(), c.kept) << c.what;
        EXPECT_EQ(kept, c.line.substr(c.line.size() - c.kept)) << c.what;
        // Sanitising again must change nothing, which shows that no partial character was left at
        // the cut.
        EXPECT_EQ(DiagnosticsLog::SanitizeUtf8(kept), kept) << c.what;
    }
}

TEST(DiagnosticsLog, TotalBudgetDropsTheOldest) {
    DiagnosticsLog log;
    const std::string line(999, 'z');  // record "[c] " + 999 = 1003 bytes, counted 1004
    // The four-digit number replaces four of the 999 characters, so all records have the same
    // length and can still be told apart.
    for (int i = 0; i < 200; ++i) log.Append("c", std::to_string(1000 + i) + line.substr(4));
    EXPECT_LE(log.CountedBytes(), DiagnosticsLog::kMaxTotalBytes);
    // 131072 / 1004 is 130.5, so 130 whole records remain.
    EXPECT_EQ(log.CountedBytes(), 130u * 1004);
    auto records = Records(log);
    // 65 records take 65260 of the 65472 bytes and a 66th would need 66264. Counting back from
    // 1199, the oldest one shown is therefore 1135.
    ASSERT_EQ(records.size(), 65u);  // the snapshot budget allows 65 of these
    EXPECT_EQ(records.back().substr(0, 8), "[c] 1199");
    EXPECT_EQ(records.front().substr(0, 8), "[c] 1135");

    // One message larger than the whole budget keeps only its newest lines.
    DiagnosticsLog big;
    std::string message;
    for (int i = 0; i < 20; ++i) message += std::to_string(i) + std::string(16000, 'q') + "\n";
    big.Append("c", message);
    EXPECT_LE(big.CountedBytes(), DiagnosticsLog::kMaxTotalBytes);
    // The lines left are 12 to 19, all with two-digit numbers, so each counts 16007. Eight make
    // 128056, and a ninth would pass 131072.
    EXPECT_EQ(big.CountedBytes(), 8u * (4 + 16002 + 1));
}

// A writer that holds the number of an earlier generation must have no effect, however many resets
// came in between.
TEST(DiagnosticsLog, GenerationsGateLateWriters) {
    DiagnosticsLog log;
    EXPECT_EQ(log.CurrentGeneration(), 0u);
    log.Append("runtime", "before any session");
    EXPECT_EQ(log.Reset(), 1u);
    EXPECT_EQ(log.Snapshot(), "");
    EXPECT_EQ(log.CountedBytes(), 0u);
    uint64_t first = log.CurrentGeneration();
    // Appending with a matching generation is accepted; the same number is used again below, once
    // it is out of date.
    log.Append(first, "vpn", "first session");
    EXPECT_EQ(log.Reset(), 2u);
    EXPECT_EQ(log.Reset(), 3u);
    log.Append(first, "vpn", "late line of the first session");
    EXPECT_EQ(log.Snapshot(), "");
    log.Append(log.CurrentGeneration(), "vpn", "current");
    log.Append("runtime", "also current");
    EXPECT_EQ(log.Snapshot(),
              std::string(DiagnosticsLog::kSnapshotHeader) + "\n[vpn] current\n[runtime] also current\n");
}

TEST(DiagnosticsLog, SnapshotBounds) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;  // appended in order under category "c"
        size_t first;                    // index of the oldest record in the snapshot
    };
    std::vector<std::string> five_hundred;
    // The longest of these records, "[c] r499", counts 9 bytes, so 300 of them stay far below the
    // byte budget and the record limit alone decides.
    for (int i = 0; i < 500; ++i) five_hundred.push_back(std::string("r").append(std::to_string(i)));
    // Records of 16388 bytes count 16389: three fit in 65472, four would not.
    std::vector<std::string> wide(6, std::string(16384, 'w'));
    // Records of 4091 bytes count 4092: sixteen of them make exactly 65472.
    std::vector<std::string> exact(20, std::string(4087, 'e'));
    // Three wide records take 49167 bytes and a fourth would make 65556, so the snapshot starts at
    // index 3. The exact case keeps 16 of 20, because a sum equal to the budget is still accepted.
    const std::vector<Case> cases = {
        {"500 short records give the newest 300", five_hundred, 200},
        {"wide records stop at the byte budget", wide, 3},
        {"the sum may reach the budget exactly", exact, 4},
    };
    for (const auto& c : cases) {
        DiagnosticsLog log;
        for (const auto& l : c.lines) log.Append("c", l);
        auto records = Records(log);
        ASSERT_EQ(records.size(), c.lines.size() - c.first) << c.what;
        for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i], "[c] " + c.lines[c.first + i]) << c.what;
        uint64_t sum = 0;
        for (const auto& r : records) sum += r.size() + 1;
        EXPECT_LE(sum, DiagnosticsLog::kMaxSnapshotBytes) << c.what;
    }
    // The newest record is returned even when it alone exceeds the budget.
    DiagnosticsLog huge;
    huge.Append("c", "older");
    // The length cap applies to message lines and not to the category, so a long category is the
    // way to get a record above the snapshot budget. Both records stay in the log; the older one
    // is left out only of the snapshot.
    huge.Append(std::string(70000, 'k'), "x");
    auto records = Records(huge);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].size(), 70000u + 4);  // "[" category "] x"
}

// The threads only count violations in an atomic, and the main thread asserts once after all of
// them have been joined.
TEST(DiagnosticsLog, ConcurrentAppendsAndSnapshotsStayConsistent) {
    DiagnosticsLog log;
    constexpr int kWriters = 4;
    constexpr int kMessages = 3000;
    std::atomic<bool> writing{true};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (writing) {
            std::string snap = log.Snapshot();
            // This takes the lock separately from the snapshot, so the two may see different
            // states. The check still holds, since Append trims to the budget before it releases
            // the lock.
            if (log.CountedBytes() > DiagnosticsLog::kMaxTotalBytes) ++bad;
            if (snap.empty()) continue;
            std::istringstream in(snap);
            std::string line;
            std::getline(in, line);
            if (line != DiagnosticsLog::kSnapshotHeader) ++bad;
            size_t count = 0;
            std::string previous_a;
            while (std::getline(in, line)) {
                ++count;
                // Every message is two lines "<id> a" then "<id> b": whole or not at all, so an
                // "a" is always followed by its own "b" unless it is the newest record.
                if (!previous_a.empty() && line != previous_a + " b") ++bad;
                previous_a.clear();
                if (line.size() > 2 && line.compare(line.size() - 2, 2, " a") == 0)
                    previous_a = line.substr(0, line.size() - 2);
            }
            // Both lines of a message are added under one lock and trimming removes from the old
            // end, so a snapshot may begin with a "b" but must not end with an "a".
            if (!previous_a.empty() || count > DiagnosticsLog::kMaxSnapshotRecords) ++bad;
        }
    });
    std::thread resetter([&] {
        for (int i = 0; i < 50; ++i) {
            log.Reset();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // The padding makes records of about 210 bytes, so some 600 of them fill the total
            // budget and trimming runs while the reader is working.
            std::string pad(200, static_cast<char>('a' + w));
            for (int i = 0; i < kMessages; ++i) {
                std::string id = pad + std::to_string(w) + ":" + std::to_string(i);
                // Even-numbered writers pass generation 0, which stops matching at the first
                // Reset, so from then on these messages must be dropped whole. Odd ones read the
                // current number and may lose a race with the resetter.
                log.Append(w % 2 ? log.CurrentGeneration() : 0, "t", id + " a\n" + id + " b");
                log.Append("t", id + " a\r\n" + id + " b\n");
            }
        });
    for (auto& t : writers) t.join();
    resetter.join();
    // The reader loops until this flag is cleared, so clearing it has to come before the join,
    // which would otherwise never return.
    writing = false;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_LE(log.CountedBytes(), DiagnosticsLog::kMaxTotalBytes);
}

}  // namespace
}  // namespace nimbrel
