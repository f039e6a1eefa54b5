// A first end-to-end check: a formatted image mounts with an empty root.
#include "tests/support/test_support.h"

#include <sys/stat.h>

using namespace quib_test;

TEST(SmokeMount, FormattedImageMountsEmpty)
{
    Temp_Dir dir;
    ASSERT_EQ(run_program({tool_binary(), "format", dir / "Korvel.img"}, dir.path()), 0);
    Mounted_Image m(dir.path());
    ASSERT_TRUE(m.mount());
    struct stat st {};
    ASSERT_EQ(stat(m.mnt().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
    EXPECT_EQ(m.unmount(), 0);
}
