#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (at build time) needs no display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
#if defined(_WIN32)
    // Headless, as on Linux. Wine keeps the Linux side's QT_ variables from
    // Windows programs: the offscreen platform's font folder (it reads font
    // files, not the system's fonts) comes as ORVALO_QT_QPA_FONTDIR.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QPA_FONTDIR") && qEnvironmentVariableIsSet("ORVALO_QT_QPA_FONTDIR"))
        qputenv("QT_QPA_FONTDIR", qgetenv("ORVALO_QT_QPA_FONTDIR"));
#endif
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
