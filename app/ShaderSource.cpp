/*
 * Reads whole files as bytes, puts a prefix before them and cuts line ranges out of a text.
 */
#include "app/ShaderSource.h"

#include <QFile>

QByteArray readFileBytes(const QString& fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QByteArray loadShaderSource(const QByteArray& prefix, const QString& fileName)
{
    // A file that cannot be opened leaves the prefix alone.
    return prefix + readFileBytes(fileName);
}

QByteArray extractTextLines(const QByteArray& text, unsigned first, unsigned last)
{
    if (first == 0)
        first = 1;
    QByteArray result;
    unsigned line = 1;
    int start = 0;
    const int size = text.size();
    while (start < size && line <= last) {
        int end = text.indexOf('\n', start);
        if (end < 0)
            end = size;
        if (line >= first) {
            result.append(text.constData() + start, end - start);
            result.append('\n');
        }
        start = end + 1;
        ++line;
    }
    return result;
}
