// Orders a build list for display: newest version first. Stands in for the
// update-server client's own ordering until that exists; callers depend only
// on OrderBuildsByVersion.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Updater.h"

using BuildEntry = std::pair<std::string, std::string>; // build text, version text

// Dotted versions ("2.10.4") compare numerically part by part, missing parts
// counting as 0; equal versions put the higher build number first. Entries
// whose version is empty or not dotted digits come last, by build number.
// A strict weak ordering for any input, so the result is well defined.
std::vector<BuildEntry> OrderBuildsByVersion(const BuildList& builds);
