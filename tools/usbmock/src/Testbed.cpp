/*
 * Wraps umockdev: RequireMockEnvironment exits with the skip code unless the process runs under
 * the umockdev wrapper, and each Testbed owns one testbed object, unreferenced on destruction.
 */
#include "usbmock/Testbed.h"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>

namespace usbmock {

void RequireMockEnvironment()
{
    if (!umockdev_in_mock_environment()) {
        fprintf(stderr, "not running under umockdev-wrapper: skipping\n");
        // _Exit does not flush stdio buffers, so the message is flushed by hand first.
        fflush(stderr);
        _Exit(kSkipExitCode);
    }
}

Testbed::Testbed() : testbed_(umockdev_testbed_new()) {}

Testbed::~Testbed()
{
    g_object_unref(testbed_);
}

std::string Testbed::RootDir() const
{
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string result = root != nullptr ? root : "";
    g_free(root);
    return result;
}

} // namespace usbmock
