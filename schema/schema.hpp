#pragma once
// Every domain record, the domain error and the envelopes.
#include "schema/article.hpp"
#include "schema/error.hpp"
#include "schema/migration.hpp"
#include "schema/quick_reply.hpp"
#include "schema/response.hpp"
#include "schema/types.hpp"
