#pragma once
// Value types shared by the domain records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/fields/fields.hpp"

namespace schema {

// A list of ids: absent is JSON null and SQL NULL, empty is [] and '{}'.
using IdList = std::optional<std::vector<int64_t>>;

// Who may read an article. Only AccessLevelRoles has a rule attached (it
// needs role ids); any other value is stored and returned as it is.
using AccessLevel = int8_t;
inline constexpr AccessLevel AccessLevelPublic = 0;
inline constexpr AccessLevel AccessLevelAuthorized = 1;
inline constexpr AccessLevel AccessLevelRoles = 2;

// Free text; two values mean something to the queries and the import.
using ArticleStatus = std::string;
inline constexpr std::string_view ArticleStatusPublished = "published";
inline constexpr std::string_view ArticleStatusDraft = "draft";

// Integer milliseconds in JSON; a date-time in SQL.
using Timestamp = fields::Timestamp;

// The instant, or the zero date-time (0001-01-01 00:00:00 UTC) for none.
Timestamp::TimePoint ToTimeNil(const Timestamp* t);
Timestamp::TimePoint ToTimeNil(const std::optional<Timestamp>& t);

}  // namespace schema
