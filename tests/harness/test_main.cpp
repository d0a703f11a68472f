// GoogleTest main for every test program: the Qt application object exists for the whole run
// (offscreen, so widget tests need no display).
#include <gtest/gtest.h>

#ifdef NOCTURO_TESTS_WITH_QT
#include <QApplication>
#endif

#include <cstdlib>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
#ifdef NOCTURO_TESTS_WITH_QT
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}
