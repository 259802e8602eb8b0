#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QWidget>

class QSocketNotifier;
class QUdpSocket;

// The host window of view-host: it declares the host side of the views (the request signals and the 2D answer slot)
// the way an embedding program does, feeds every UDP datagram received on its port to the view as one command
// block and sends every answer of the 2D view as one UDP datagram (the 3D view sends its answers itself). Lines on standard input drive the mouse over the
// view (see main.cpp).
class CViewHost : public QWidget
{
    Q_OBJECT
public:
    CViewHost(const QHostAddress& answerAddress, quint16 answerPort, bool view3D = false);

    // Binds the command socket on 127.0.0.1 (0: any free port); false when the port is taken.
    bool listen(quint16 port);
    quint16 port() const;
    // The view widget the mouse commands go to (the GL widget inside the frame).
    void setView(QWidget* view) { m_view = view; }

signals:
    void map2dRequest(QByteArray block);
    void map3dRequest(QByteArray block);

public slots:
    void onMap2dAnswer(QByteArray answer);

private slots:
    void onDatagrams();
    void onInput();

private:
    void runLine(const QByteArray& line);

    QUdpSocket* m_commands = nullptr;
    QUdpSocket* m_answers = nullptr;
    QSocketNotifier* m_input = nullptr;
    QHostAddress m_answerAddress;
    quint16 m_answerPort = 0;
    QWidget* m_view = nullptr;
    bool m_view3D = false;
};
