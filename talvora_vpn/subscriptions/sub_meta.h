#pragma once
#include <QMap>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// Provider metadata of a subscription.
struct SubMeta {
    std::optional<QString> title;
    std::optional<QString> announce;
    qint64 used = 0;    // bytes, upload plus download
    qint64 total = 0;   // bytes; 0 means no limit given
    qint64 expire = 0;  // Unix seconds; 0 means none

    // From response headers; names must be lower case.
    static SubMeta fromHeaders(const QMap<QString, QString>& headers);
    static SubMeta fromJson(const nlohmann::ordered_json& obj);
    // Stored form: title, announce, used, total, expire, in this order.
    nlohmann::ordered_json toJson() const;

    bool operator==(const SubMeta&) const = default;
};
