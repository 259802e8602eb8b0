#pragma once
// What the simulator sends with --hostile: the inputs a careful operator tests an image generator with before it
// joins a simulation network. Each kind is small on the wire and expensive for a receiver that trusts it.
//   image-bomb  every raster tile image is a JPEG of a few hundred bytes whose header states 20000 x 20000 pixels
//   deep-xml    the start answer adds object descriptions nested 100000 and 20000 elements deep (types 3 and 4)
//   model-bomb  model answers carry four materials, each with an albedo texture of 8192 x 8192 texels in Qt's
//               compressed form (about 250 KiB each on the wire, 256 MiB each decoded)
//   scripts     model answers carry an animation description whose scripts return an object whose valueOf never
//               returns, double a string 27 times (using it each time), make a string of 32 Mi characters in one
//               step, and return 1
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace sim
{
struct HostileContent
{
    bool imageBomb = false;
    bool deepXml = false;
    bool modelBomb = false;
    bool scripts = false;
};
// Parses a comma-separated list of the kinds above; false for an unknown kind.
bool parseHostileContent(const QString& kinds, HostileContent* content);
void setHostileContent(const HostileContent& content);
const HostileContent& hostileContent();

// The pieces the answers carry (see above).
QByteArray imageBomb();
QString nestedDescription(int depth);
QByteArray bombModelData();
// One animation description of the model (type, subtype) at level of detail 0 with the scripts above.
QByteArray hostileAnimationDescription(quint16 type, qint32 subtype);
} // namespace sim
