// Finding the image to install: the file given with -f, or a build of the
// module's store directory (downloaded first when asked to).
#pragma once

#include <string>

#include "BirdFile.h"
#include "FlowContext.h"

// "VERB from Birdfile: PATH" and that file; otherwise "VERB firmware with
// build: BUILD" and the stored file of that build, which with download is
// first fetched ("Downloading firmware build BUILD") when it is missing.
// A file that can't be read is a failure of step (no message; the
// reason says why). A store that can't be made gives an empty image after
// its message.
Failure LoadImage(const FlowContext& context, Step step, const char* verb, const std::string& birdFile,
                  unsigned serialNumber, unsigned build, bool download, BirdFile& out);
