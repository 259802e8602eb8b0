/*
 * Logs the warning that CAgeOrder::touch() asks for at its first drop, outside the template,
 * whatever the key type.
 */
#include "net/CAgeOrder.h"

#include <QDebug>

void logAgeOrderFull(const char* kind, int capacity)
{
    qWarning().noquote() << QStringLiteral("%1: the table holds %2 entries; the oldest are dropped from now on (logged "
                                           "once)")
                                .arg(QLatin1String(kind))
                                .arg(capacity);
}
