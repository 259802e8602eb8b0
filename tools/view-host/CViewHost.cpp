/*
 * Relays UDP command blocks to a view and replays scripted mouse input on it. Both inputs arrive
 * through the Qt event loop: a datagram becomes a request signal, and bytes from standard input
 * are gathered into lines that runLine turns into Qt events sent straight to the view widget.
 * Results go to standard output as text, so a driving program can wait for "done" or "error"
 * before its next step. setView has to come before the first mouse or grab line, which otherwise
 * ends in an error.
 */
#include "CViewHost.h"

#include <QApplication>
#include <QMouseEvent>
#include <QNetworkDatagram>
#include <QOpenGLWidget>
#include <QSocketNotifier>
#include <QUdpSocket>
#include <QWheelEvent>

#include <cstdio>
#include <unistd.h>

namespace
{
// Flushes after the line because a piped stdout is block-buffered and a driver waiting for the
// reply would stall.
void printLine(const QString& line)
{
    const QByteArray text = line.toUtf8() + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

// An unknown name falls back to the left button without an error.
Qt::MouseButton buttonOf(const QByteArray& name)
{
    if (name == "right")
        return Qt::RightButton;
    if (name == "middle")
        return Qt::MiddleButton;
    return Qt::LeftButton;
}
} // namespace

CViewHost::CViewHost(const QHostAddress& answerAddress, quint16 answerPort, bool view3D)
    : m_answerAddress(answerAddress), m_answerPort(answerPort), m_view3D(view3D)
{
    // Answers leave through a socket of their own, so their source port is not the command port.
    m_commands = new QUdpSocket(this);
    m_answers = new QUdpSocket(this);
    connect(m_commands, &QUdpSocket::readyRead, this, &CViewHost::onDatagrams);
    m_input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(m_input, &QSocketNotifier::activated, this, &CViewHost::onInput);
}

bool CViewHost::listen(quint16 port)
{
    return m_commands->bind(QHostAddress::LocalHost, port);
}

quint16 CViewHost::port() const
{
    return m_commands->localPort();
}

void CViewHost::onMap2dAnswer(QByteArray answer)
{
    // The first four bytes form a big-endian signed code: 00 00 01 02 gives 258, and a shorter
    // answer counts as 0. The uchar casts keep bytes above 7F from being sign-extended over the
    // others.
    const qint32 code =
        answer.size() >= 4
            ? qint32((uchar(answer[0]) << 24) | (uchar(answer[1]) << 16) | (uchar(answer[2]) << 8) | uchar(answer[3]))
            : 0;
    printLine(QStringLiteral("answer %1 bytes=%2").arg(code).arg(answer.size()));
    if (m_answerPort != 0)
        m_answers->writeDatagram(answer, m_answerAddress, m_answerPort);
}

void CViewHost::onDatagrams()
{
    // Drains the queue, since Qt holds back further readyRead signals while a datagram is left
    // unread.
    while (m_commands->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_commands->receiveDatagram();
        if (m_view3D)
            emit map3dRequest(datagram.data());
        else
            emit map2dRequest(datagram.data());
    }
}

void CViewHost::onInput()
{
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // At end of input the descriptor stays readable, so the notifier must be switched off or it
    // would keep firing. An unfinished last line is dropped.
    if (n <= 0) {
        // Standard input closed: the driver is gone.
        m_input->setEnabled(false);
        QApplication::quit();
        return;
    }
    // Keeps a line split across reads: "move 1" and then "0 20" with its newline run as "move 10
    // 20". Being static, it is shared by all instances.
    static QByteArray pending;
    pending.append(buffer, int(n));
    int end;
    while ((end = pending.indexOf('\n')) >= 0) {
        runLine(pending.left(end).trimmed());
        pending.remove(0, end + 1);
    }
}

// Lines: "quit"; "grab FILE"; "press|release|click|dblclick X Y [left|right|middle] [ctrl]"; "move X Y [held button] [ctrl]";
// "wheel X Y DELTA [ctrl]". Coordinates are pixels of the view widget.
void CViewHost::runLine(const QByteArray& line)
{
    const QList<QByteArray> words = line.simplified().split(' ');
    // A blank line still splits into one empty word; it gets no reply.
    if (words.isEmpty() || words[0].isEmpty())
        return;
    const QByteArray verb = words[0];
    if (verb == "quit") {
        QApplication::quit();
        return;
    }
    if (verb == "grab" && m_view && words.size() == 2) {
        // The view's last frame as an image file.
        auto* gl = qobject_cast<QOpenGLWidget*>(m_view);
        const bool saved = gl && gl->grabFramebuffer().save(QString::fromLocal8Bit(words[1]));
        printLine(saved ? QStringLiteral("done grab") : QStringLiteral("error %1").arg(QString::fromUtf8(line)));
        return;
    }
    if (!m_view || words.size() < 3) {
        printLine(QStringLiteral("error %1").arg(QString::fromUtf8(line)));
        return;
    }
    // toInt yields 0 for text that is no number, so "click a b" acts at the widget's top-left
    // corner.
    const QPoint pos(words[1].toInt(), words[2].toInt());
    const QPoint global = m_view->mapToGlobal(pos);
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    Qt::MouseButton button = Qt::LeftButton;
    bool buttonNamed = false;
    int delta = 0;
    // "wheel 10 20 120 ctrl" gives delta 120, one notch of a common wheel, with Ctrl held.
    for (int i = 3; i < words.size(); ++i) {
        if (words[i] == "ctrl")
            modifiers |= Qt::ControlModifier;
        else if (verb == "wheel")
            delta = words[i].toInt();
        else {
            button = buttonOf(words[i]);
            buttonNamed = true;
        }
    }

    // sendEvent returns after the view's handler has run, so "done" follows the handling. The held
    // set is the state after the event, hence NoButton on release.
    auto send = [&](QEvent::Type type, Qt::MouseButton which, Qt::MouseButtons held) {
        QMouseEvent event(type, QPointF(pos), QPointF(global), which, held, modifiers);
        QApplication::sendEvent(m_view, &event);
    };
    // A move names its button only as held: "move 5 5 left" is a drag, "move 5 5" a hover.
    if (verb == "press")
        send(QEvent::MouseButtonPress, button, button);
    else if (verb == "release")
        send(QEvent::MouseButtonRelease, button, Qt::NoButton);
    else if (verb == "move")
        send(QEvent::MouseMove, Qt::NoButton, buttonNamed ? Qt::MouseButtons(button) : Qt::NoButton);
    else if (verb == "click") {
        send(QEvent::MouseButtonPress, button, button);
        send(QEvent::MouseButtonRelease, button, Qt::NoButton);
    } else if (verb == "dblclick") {
        // Qt's order for a double click: the second press arrives as MouseButtonDblClick after a
        // complete first click.
        send(QEvent::MouseButtonPress, button, button);
        send(QEvent::MouseButtonRelease, button, Qt::NoButton);
        send(QEvent::MouseButtonDblClick, button, button);
        send(QEvent::MouseButtonRelease, button, Qt::NoButton);
    } else if (verb == "wheel") {
        QWheelEvent event(QPointF(pos), QPointF(global), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(m_view, &event);
    } else {
        printLine(QStringLiteral("error %1").arg(QString::fromUtf8(line)));
        return;
    }
    printLine(QStringLiteral("done %1").arg(QString::fromUtf8(verb)));
}
