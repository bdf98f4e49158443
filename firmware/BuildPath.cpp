/*
 * Joins the components with one '/' between each pair, stopping at the first null; no components
 * or a null first gives "".
 */
#include "BuildPath.h"

std::string detail::buildPath(std::initializer_list<const char*> components)
{
    std::string path;
    bool first = true;
    for (const char* c : components) {
        if (c == nullptr) {
            break;
        }
        if (!first) {
            path += '/';
        }
        path += c;
        first = false;
    }
    return path;
}
