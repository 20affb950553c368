/*
 * Feeds answer bodies to readManifest and checks the line between a body that is no manifest and a
 * manifest whose build is merely unusable. The first gives no value, the second a value with build
 * 0. Other tests cover bytes that are not UTF-8 and very deep nesting.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace {

struct ManifestCase {
    const char* body;
    std::optional<qint64> build;  // none: not a manifest
    const char* notes = "";
};

TEST(Manifest, BuildCountsByItsTextAndNotesAreOptional) {
    const ManifestCase cases[] = {
        {R"({"build": 54, "notes": "Быстрее"})", 54, "Быстрее"},
        {R"({"build": "54"})", 54},
        {R"({"build": 54.0})", 0},
        {R"({"build": 5.4e1})", 0},
        {R"({"build": "54.0"})", 0},
        {R"({"build": "54a"})", 0},
        {R"({"build": " 54"})", 0},
        {R"({"build": "+54"})", 54},
        {R"({"build": -1})", -1},
        {R"({"build": true})", 0},
        {R"({"build": null})", 0},
        {R"({"build": [54]})", 0},
        {R"({"build": "99999999999999999999"})", 0},
        {R"({"version": "1.1.0", "notes": "Новое"})", 0, "Новое"},
        {R"({"build": 60, "notes": 5})", 60},
        {R"({})", 0},
        {R"([{"build": 60}])", std::nullopt},
        {R"("build")", std::nullopt},
        {R"(<html>Not found</html>)", std::nullopt},
        {R"({"build": 60)", std::nullopt},
        {"", std::nullopt},
    };
    for (const ManifestCase& c : cases) {
        SCOPED_TRACE(c.body);
        const auto m = update::readManifest(QByteArray(c.body));
        // Stops the test on a mismatch, so past the next line both optionals hold a value and can
        // be dereferenced.
        ASSERT_EQ(m.has_value(), c.build.has_value());
        if (!m) continue;
        EXPECT_EQ(m->build, *c.build);
        EXPECT_EQ(m->notes, QString::fromUtf8(c.notes));
    }
}

TEST(Manifest, TextThatIsNotUtf8IsNoManifest) {
    // The byte 0xff cannot occur in UTF-8, and the 0xc3 below opens a two-byte sequence that the
    // end cuts off, after an object that is already complete.
    EXPECT_FALSE(update::readManifest(QByteArray("{\"build\": 60, \"x\": \"\xff\"}")).has_value());
    EXPECT_FALSE(update::readManifest(QByteArray("{\"build\": 60} \xc3")).has_value());
}

TEST(Manifest, DeepNestingIsRefusedNotRecursedInto) {
    // 100000 levels in well-formed JSON, so the depth is the reason for refusal.
    const QByteArray deep = "{\"build\": 60, \"x\": " + QByteArray(100000, '[') + QByteArray(100000, ']') + "}";
    EXPECT_FALSE(update::readManifest(deep).has_value());
}

}  // namespace
