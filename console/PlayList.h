// The playlist window: shown from the console's menu, empty for now.
#pragma once

#include <QWidget>

class QListWidget;
class QStatusBar;

class TPlayListForm : public QWidget {
    Q_OBJECT
public:
    explicit TPlayListForm(QWidget* parent = nullptr);

    QListWidget* ListView1;
    QStatusBar* TntStatusBar1;

protected:
    void showEvent(QShowEvent* event) override;
};

extern TPlayListForm* PlayListForm;
