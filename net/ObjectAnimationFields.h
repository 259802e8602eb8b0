// The value sets of 3D objects: an object type's XML description of its binary animation packet turned into a
// list of fields, and packets decoded into one float value per field.
#pragma once

#include "net/VisualTypes.h"

#include <QHash>
#include <QList>
#include <QString>

namespace objectfields
{
// Reads the description into fields and values (both emptied first). Elements with a "type" attribute are
// fields; others are groups whose "address" sets the base added to the addresses of every field after them in
// the same parse. A field whose tag contains "reserve" (any case) is dropped; fields with the same tag share one
// value. Fields that could never be read from a packet are dropped with one log line each: an address that is
// negative or does not fit an int, and uint bit fields whose count or first bit is outside 0 to 31 (a count of 0
// reads the whole word). Text that
// does not parse leaves both empty.
void parse(const QString& xml, QList<SObjectValueField>& fields, QHash<QString, float>& values);

// Decodes one packet into the values: each field whose bytes lie wholly inside the packet is read little-endian
// (int and uint 32-bit, short 16-bit, float); the others keep their values.
void decode(const char* packet, int size, const QList<SObjectValueField>& fields, QHash<QString, float>& values);
} // namespace objectfields
