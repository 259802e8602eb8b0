// Files the program reads by name from directories an operator fills (its configuration files, the tables it keeps
// in "Data"): only regular files are read. A FIFO, a device or a directory in their place is refused without
// blocking: opening a FIFO for reading waits for a writer, which would stop the start for good.
#pragma once

#include <QIODevice>
#include <QString>

class QFile;

enum class ERegularFileOpen
{
    Opened,     // a regular file, open for reading
    Missing,    // no such file (a dangling link included)
    NotRegular, // something else stands there: a directory, a FIFO, a device, a socket
    Failed      // a regular file that cannot be opened (permissions, ...)
};

// Opens the file at path for reading (mode: ReadOnly, with Text where wanted) when it is a regular file, links
// followed; never blocks in the opening. On Opened the file owns the descriptor.
ERegularFileOpen openRegularFile(QFile& file, const QString& path, QIODevice::OpenMode mode = QIODevice::ReadOnly);

// What a refusal says after the file's name, e.g. "is not a regular file"; empty for Opened and Missing.
QString regularFileProblem(ERegularFileOpen result);
