#include "EmulatedModule.h"

#include "ferrovane/aDiscovery.h"

#include <vector>

namespace fvtest {
namespace {

struct Seen {
    std::vector<linkSpec> specs;
    bool stopAfterFirst = false;
};

bool collect(const linkSpec* spec, bool* found, void* reference)
{
    auto* seen = static_cast<Seen*>(reference);
    seen->specs.push_back(*spec);
    *found = true;
    return !seen->stopAfterFirst;
}

using UsbEnumeration = EmulatedUsb;

TEST_F(UsbEnumeration, ListsModuleAndSkipsHighProductIds)
{
    auto module = Add(ModuleSpec("0A1B2C3D", 0x0001));
    auto other = Add(ModuleSpec("11112222", 0x8001));
    Seen seen;
    EXPECT_EQ(aDiscovery_EnumerateModules(USB, collect, &seen, 0), 1);
    ASSERT_EQ(seen.specs.size(), 1U);
    EXPECT_EQ(seen.specs[0].type, USB);
    EXPECT_EQ(seen.specs[0].serialNumber, 0x0A1B2C3DU);
    EXPECT_EQ(seen.specs[0].t.usb.usbId, 0x0A1B2C3DU);
    EXPECT_EQ(seen.specs[0].model, 1U);
}

} // namespace
} // namespace fvtest
