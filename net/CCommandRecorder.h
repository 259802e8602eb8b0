#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>

// Process-wide recording of received command blocks that carry a camera pose. The controller's decoder and the
// UDP receiver append blocks from their threads; the controller writes them out periodically (and once more
// when it goes away) to "<host name>.vis" in the data directory.
//
// File format, big-endian, no header, appended run after run: per block int32 1, int32 length, the block bytes.
class CCommandRecorder
{
public:
    static CCommandRecorder& instance();

    // Recording is decided once by the controller's constructor; the file name becomes "<local host>.vis".
    void setEnabled(bool on);
    bool isEnabled() const;
    QString fileName() const;

    // Appends a block when recording is on. Beyond kMaxPendingBytes of unwritten blocks further blocks are
    // dropped (with a log line) until the next write.
    void append(const QByteArray& block);

    // Writes every pending block to the file in appDir/../Data (appDir itself when that directory is missing)
    // and empties the list. The file grows by whole records only: a failed write is cut back. A "Data" that is a
    // symbolic link, a symbolic link (dangling or not) or anything but a regular file in the file's place is
    // refused and left untouched (logged once per kind); the blocks are lost. Returns the number of records written.
    int writePending(const QString& appDir);

    int pendingCount() const;

    // Test support: forget every pending block and switch recording off.
    void reset();

    static constexpr qint64 kMaxPendingBytes = qint64(256) * 1024 * 1024;

private:
    CCommandRecorder() = default;

    mutable QMutex m_mutex;
    bool m_enabled = false;
    QString m_fileName;
    QList<QByteArray> m_pending;
    qint64 m_pendingBytes = 0;
    qint64 m_dropped = 0;
    bool m_directoryRefusedLogged = false;
    bool m_fileRefusedLogged = false;
};
