/*
 * Sums a draw group's run lengths in 64 bits, avoiding 32-bit overflow.
 */
#include "view2d/SCachedTexTile.h"

qint64 SDrawGroup::vertexCount() const
{
    qint64 total = 0;
    for (qint32 c : counts)
        total += c;
    return total;
}
