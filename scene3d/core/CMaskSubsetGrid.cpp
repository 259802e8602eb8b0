/*
 * Fills a triangular table of bit masks row by row, each row from the one before it. The build
 * runs once under a once flag, and callers arriving meanwhile wait for its end. Readers get
 * references into the table, so they must not read before fill has returned.
 */
#include "scene3d/core/CMaskSubsetGrid.h"

#include <algorithm>

CMaskSubsetGrid::CMaskSubsetGrid(int size) : m_size(size), m_sets(size * size)
{}

void CMaskSubsetGrid::fill()
{
    std::call_once(m_once, [this] {
        const auto at = [this](int n, int k) -> QVector<quint32>& { return m_sets[n * m_size + k]; };
        for (int n = 0; n < m_size; ++n) {
            at(n, 0) = {0u};
            for (int k = 1; k <= n && k < m_size; ++k) {
                QVector<quint32> set = at(n - 1, k); // masks without bit n-1 (empty for k = n)
                // T[3][2] takes {3} from T[2][2] and adds 1 | 4 and 2 | 4 from T[2][1], giving {3,
                // 5, 6}.
                for (quint32 m : at(n - 1, k - 1))
                    set.append(m | (1u << (n - 1)));
                std::sort(set.begin(), set.end());
                at(n, k) = set;
            }
        }
        m_filled = true;
    });
}

bool CMaskSubsetGrid::isFilled() const
{
    return m_filled.load();
}

const QVector<quint32>& CMaskSubsetGrid::masks(int n, int k) const
{
    static const QVector<quint32> kEmpty;
    if (n < 0 || k < 0 || n >= m_size || k >= m_size)
        return kEmpty;
    return m_sets[n * m_size + k];
}

namespace
{
CMaskSubsetGrid gGrid9(9);
CMaskSubsetGrid gGrid17(17);
} // namespace

CMaskSubsetGrid& maskSubsetGrid9()
{
    return gGrid9;
}

CMaskSubsetGrid& maskSubsetGrid17()
{
    return gGrid17;
}
