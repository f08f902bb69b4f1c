#include "PlayList.h"

#include <QListWidget>
#include <QShowEvent>
#include <QStatusBar>

#include "Controls.h"
#include "Main.h"

TPlayListForm* PlayListForm = nullptr;

TPlayListForm::TPlayListForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("PlayListForm"));
    setWindowTitle(QStringLiteral("Play List"));
    setWindowIcon(SpeedGlyph(TGlyph::Play, 32));
    setFont(ConsoleFont());
    setFixedSize(362, 595);
    // Closing this window never ends the program; the console's does.
    setAttribute(Qt::WA_QuitOnClose, false);

    ListView1 = new QListWidget(this);
    ListView1->setObjectName(QStringLiteral("ListView1"));
    ListView1->setGeometry(0, 0, 361, 577);

    TntStatusBar1 = new QStatusBar(this);
    TntStatusBar1->setObjectName(QStringLiteral("TntStatusBar1"));
    TntStatusBar1->setSizeGripEnabled(false);
    TntStatusBar1->setGeometry(0, 576, 362, 19);
}

void TPlayListForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Centred over the console each time it is opened (not when restored).
    if (event->spontaneous() || !MainForm) return;
    QRect frame = frameGeometry();
    frame.moveCenter(MainForm->frameGeometry().center());
    move(frame.topLeft());
}
