/*
 * Describes system errors through the standard error categories, reading errno for the most recent
 * one.
 */
#include <cerrno>

#include "platform/text.hpp"

namespace pennark::platform {

std::string error_text(const std::error_code& error) { return error.message(); }

std::string last_error_text() { return error_text(std::error_code(errno, std::generic_category())); }

}  // namespace pennark::platform
