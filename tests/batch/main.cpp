// The toolkit's thread support needs its library initialised once per process.
#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <clocale>

int main(int argc, char** argv) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    ::testing::InitGoogleTest(&argc, argv);
    wxInitializer toolkit;
    if (!toolkit.IsOk()) return 2;
    wxLogNull quiet;
    return RUN_ALL_TESTS();
}
