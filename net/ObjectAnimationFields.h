// The value sets of 3D objects: an object type's XML description of its binary animation packet turned into a
// list of fields, and packets decoded into one float value per field.
#pragma once

#include "net/VisualTypes.h"

#include <QHash>
#include <QList>
#include <QString>

namespace objectfields
{
// The longest description read (characters) and the deepest nesting of its elements. Descriptions beyond either are
// refused before they are parsed.
constexpr int kMaxDescriptionChars = 1 << 20;
constexpr int kMaxDescriptionDepth = 64;

// Whether a description is within the bounds above, found by a scan that keeps no tree and does not recurse. False
// with the reason when it is not (text that is not XML at all passes: the parse below leaves it empty).
bool withinBounds(const QString& xml, QString* reason = nullptr);

// Reads the description into fields and values (both emptied first). Elements with a "type" attribute are
// fields; others are groups whose "address" sets the base added to the addresses of every field after them in
// the same parse. A field whose tag contains "reserve" (any case) is dropped; fields with the same tag share one
// value. Fields that could never be read from a packet are dropped with one log line each: an address that is
// negative or does not fit an int, and uint bit fields whose count or first bit is outside 0 to 31 (a count of 0
// reads the whole word). Text that
// does not parse, or is beyond the bounds (withinBounds), leaves both empty.
void parse(const QString& xml, QList<SObjectValueField>& fields, QHash<QString, float>& values);

// Decodes one packet into the values: each field whose bytes lie wholly inside the packet is read little-endian
// (int and uint 32-bit, short 16-bit, float); the others keep their values.
void decode(const char* packet, int size, const QList<SObjectValueField>& fields, QHash<QString, float>& values);
} // namespace objectfields
