// The program: the console window, the hidden playlist window, and the event
// loop until the console closes.
#include <QApplication>

#include "Main.h"
#include "PlayList.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // The console alone decides when the program ends, whatever else is open.
    application.setQuitOnLastWindowClosed(false);

    TMainForm mainForm;
    MainForm = &mainForm;
    TPlayListForm playListForm;
    PlayListForm = &playListForm;
    QObject::connect(&mainForm, &TMainForm::Closed, &application, &QCoreApplication::quit);

    mainForm.show();
    const int result = application.exec();

    PlayListForm = nullptr;
    MainForm = nullptr;
    return result;
}
