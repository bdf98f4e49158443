// Path joining for the application.
#pragma once

#include <initializer_list>
#include <string>

namespace detail {
std::string buildPath(std::initializer_list<const char*> components);
}

// first, then "/" and each further component. The separator is added
// unconditionally ("a/" and "b" give "a//b"); no length limit, never fails.
// A null component ends the list (so C-style calls ending in nullptr work).
template <typename... Components>
std::string BuildPath(const char* first, Components... rest)
{
    return detail::buildPath({first, static_cast<const char*>(rest)...});
}
