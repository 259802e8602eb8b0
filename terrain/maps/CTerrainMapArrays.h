#pragma once

#include "terrain/maps/STerrainMapIndices.h"

#include "app/GLObject.h"

#include <QtGlobal>

#include <array>

// The surface-map processor's map arrays, one texture array per map (STerrainMapIndices::EMap) with one layer per
// tile-cache slot: made for the switches of the memory tier, grown keeping their layers, and the layer operations of
// the passes. All but info() and layerBytes() run with the view's context current.
class CTerrainMapArrays : public STerrainMapIndices
{
public:
    // A map's texel format, side, filters and anisotropy.
    struct SArrayInfo
    {
        GLenum format;
        int size;
        GLenum mag;
        GLenum min;
        float anisotropy;
    };
    static const SArrayInfo& info(int map);
    // Bytes one layer takes in all arrays that the switches of a memory tier create.
    static qint64 layerBytes(bool normalMaps, bool surfaceData, bool forestBump);

    // Makes the arrays with storage for the given layers: all but the normal, bump and surface-data maps, and those
    // whose switch is on.
    void create(int layers, bool normalMaps, bool forestBump, bool surfaceData);
    // Replaces each array by one of the given depth (more than allocatedLayers()) with the layers it had; the new
    // layers of the arrays that start cleared read 0.
    void grow(int layers);
    // The same one array at a time: grows the next array that has fewer layers; true while another is left. Between
    // two calls the arrays have different depths (each one valid, its names to be taken at each use).
    bool growNext(int layers);
    void release();
    // Layers every array has storage for.
    int allocatedLayers() const { return m_allocatedLayers; }
    // A map's array; empty when its switch is off (or before create()).
    const GLTexture& operator[](size_t map) const { return m_maps[map]; }

    // One layer of a map: its content dropped, cleared to 0, or a region of a 2D texture copied into it. A map
    // without an array is left alone.
    void invalidateLayer(int map, int layer);
    void clearLayer(int map, int layer);
    void copyIntoLayer(GLuint source, int map, int layer, int srcX, int srcY, int w, int h);

private:
    // A map array of the given depth; the layers from clearFrom on are cleared when the map starts cleared.
    GLTexture makeArray(int map, int layers, int clearFrom) const;

    std::array<GLTexture, MapCount> m_maps;
    std::array<int, MapCount> m_layers{}; // the depth of each array
    int m_allocatedLayers = 0;            // the least of them
};
