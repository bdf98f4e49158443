#include "Updater.h"

Updater::Updater(const char* updateServerURL, const char* storePath, UpdaterDisplayInterface& display)
    : updateServerURL_(updateServerURL != nullptr ? updateServerURL : ""),
      storePath_(storePath != nullptr ? storePath : ""), display(display)
{
}
