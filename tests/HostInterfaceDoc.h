// The worked examples of docs/host-interface.md, read from the document itself so that the tests that send them
// keep the document true.
//
// An example is a ```hex block right after a line "<!-- example NAME: ... -->" (bytes to send) or
// "<!-- answer NAME: ... -->" (bytes expected back). "??" stands for a byte the document leaves open.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

struct SDocBytes
{
    QByteArray bytes;
    QByteArray known; // 1 where the document gives the byte, 0 for "??"
    bool found = false;

    // Whether the received bytes have the documented length and every documented byte.
    bool matches(const QByteArray& received) const
    {
        if (received.size() != bytes.size())
            return false;
        for (int i = 0; i < bytes.size(); ++i)
            if (known[i] && received[i] != bytes[i])
                return false;
        return true;
    }
};

inline QString hostInterfaceDocument()
{
    QFile f(QStringLiteral(VIEWER_SOURCE_DIR "/docs/host-interface.md"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// kind is "example" or "answer".
inline SDocBytes docBytes(const QString& document, const QString& kind, const QString& name)
{
    SDocBytes out;
    const QRegularExpression block(QStringLiteral("<!-- %1 %2:[^\\n]*-->\\s*\\n```hex\\n(.*?)```")
                                       .arg(QRegularExpression::escape(kind), QRegularExpression::escape(name)),
                                   QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = block.match(document);
    if (!m.hasMatch())
        return out;
    out.found = true;
    for (const QString& token : m.captured(1).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        if (token == QLatin1String("??")) {
            out.bytes.append('\0');
            out.known.append('\0');
            continue;
        }
        bool ok = false;
        const uint value = token.toUInt(&ok, 16);
        if (!ok || token.size() != 2 || value > 0xFF) {
            out.found = false; // a block that is not hex bytes is a broken document
            return out;
        }
        out.bytes.append(char(value));
        out.known.append('\1');
    }
    return out;
}

// The documented query examples name port 5000 at 127.0.0.1 right after the code (or the request record); a test
// puts its own answer port there.
inline QByteArray withAnswerPort(QByteArray datagram, int portOffset, quint16 port)
{
    datagram[portOffset] = char(port >> 8);
    datagram[portOffset + 1] = char(port & 0xFF);
    return datagram;
}
