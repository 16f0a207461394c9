// Ctrl+C in a message box copies its caption and text, wherever the focus is inside the box.
#include "MessageBoxCopy.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

// Installs the copy handler on the application once, then presses Ctrl+C in two places: on the
// button of an open message box and in an ordinary line edit. The clipboard is filled with
// "before" each time, so text left from elsewhere cannot pass for a copy.
class MessageBoxCopyTest final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { qarn::InstallMessageBoxCopy(*QCoreApplication::instance()); }

    void copiesCaptionAndTextOfAModalBox() {
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Qarn"),
                        QStringLiteral("网络通讯失败！错误为：Socket Error # 10061\r\nConnection refused."),
                        QMessageBox::Ok);
        QString copied;
        // exec() blocks, so the key press is queued beforehand and runs inside the box's own event
        // loop. accept() then ends that loop; without it the case would hang.
        QTimer::singleShot(0, &box, [&] {
            // The key goes to the box's button, where the focus sits in a real session.
            QTest::keyClick(static_cast<QWidget*>(box.buttons().constFirst()), Qt::Key_C,
                            Qt::ControlModifier);
            copied = QApplication::clipboard()->text();
            box.accept();
        });
        box.exec();
        QCOMPARE(copied, QStringLiteral("---------------------------\nQarn\n---------------------------\n"
                                        "网络通讯失败！错误为：Socket Error # 10061\r\nConnection refused.\n"
                                        "---------------------------\nOK\n---------------------------\n"));
    }

    // The handler covers the whole application, so this shows that a line edit still copies just
    // its selection, without caption or rulers.
    void leavesCopyElsewhereAlone() {
        QLineEdit edit;
        edit.setText(QStringLiteral("typed"));
        edit.selectAll();
        edit.show();
        QApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::keyClick(&edit, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("typed"));
    }
};

QTEST_MAIN(MessageBoxCopyTest)
#include "test_messagebox_copy.moc"
