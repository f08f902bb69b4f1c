// The program: the console window, the hidden playlist window, and the event
// loop until the console closes.
#include <QApplication>
#include <QtGlobal>

#include <cstdlib>

#include "Main.h"
#include "PlayList.h"
#include "SongInfo.h"

int main(int argc, char* argv[]) {
    // On X, what the console redraws while songs play is small (a countdown,
    // a time, a bar) and comes with every tick: sent with its drawing request
    // it is one write to the server, where through shared memory every flush
    // also waits for the server to let go of the image (a round trip, twice
    // the wakeups). Read when the connection opens; one set outside is kept.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
    QApplication application(argc, argv);
    // The console alone decides when the program ends, whatever else is open.
    application.setQuitOnLastWindowClosed(false);

    int result = 0;
    {
        TMainForm mainForm;
        MainForm = &mainForm;
        TPlayListForm playListForm;
        PlayListForm = &playListForm;
        QObject::connect(&mainForm, &TMainForm::Closed, &application, &QCoreApplication::quit);

        mainForm.show();
        result = application.exec();

        PlayListForm = nullptr;
        MainForm = nullptr;
    }
    // Closing waits for no playlist measurement: a worker still inside the
    // plug-in with a slow file must not see the plug-in's statics and the
    // libraries' destroyed under it as the process ends. Nothing is left to
    // write: the program keeps no files.
    if (TSongMeasurer::AnyWorkerLeft()) std::_Exit(result);
    return result;
}
