// What the imposter, imposter-shadow and tree programs share: the tile lists, the imposter views, the camera lod
// level, the choice of imposter views for a direction, the place of a tree from its packed instance, the season
// rules and the switch between imposter and 3D tree. Placed after ":/deferred_header.glsl", ":/frameTileBlock.glsl",
// ":/plantResources.glsl", ":/gl/bindless.glsl" and ":/forestHash.glsl" in front of one shader object per stage (it
// holds function bodies).
//
// The tree frame: metres, x and y across, z up along the tile's vertical, the foot of the trunk at the origin. The
// crown centre (the centre of the imposter captures) is (0, 0, vertRadius). Imposter view v was captured with the
// rotation imposterViews[v] (rows r, u, d: d points from the tree to the camera) and an orthographic box of
// +-boundingSphereRadius around the crown centre.
#ifndef TREE_IMPOSTER_FUNC_GLSL
#define TREE_IMPOSTER_FUNC_GLSL

struct TreeTileIndex // 16 bytes
{
    uvec2 vertexHandle; // the tile's instance image (unsigned 2D)
    int tileIndex;      // into tiles[]
    int order;          // planting order
};
layout(std430, binding = 19) readonly buffer TreeTileList
{
    TreeTileIndex treeTiles[];
};
layout(std140, binding = 11) uniform ImposterModelViewBlock
{
    mat4 imposterViews[145];
};

// The terrain maps (the terrain's units): the surface mask (snow in the fourth channel), the position grid and the
// heights of the tiles.
layout(binding = 0) uniform sampler2DArray surfaceMask;
layout(binding = 2) uniform sampler2DArray coordMap;
layout(binding = 4) uniform sampler2DArray heightMap;

uniform int vertexHandleLayerSize = 64;
uniform int orderedNoiseSize = 16;
uniform int FOREST_BASE_LEVEL = 18;
uniform int FOREST_MIN_LEVEL = 13;
uniform int IMPOSTER_MIX_LEVEL = 18;
uniform int MAX_VECTOR_DATA_LEVEL = 18;
uniform int MIN_SHADOW_LEVEL = 15;
uniform int IMPOSTER_TEXTURE_SIZE = 128;
uniform int numTexVertical = 9;
uniform int yOffset[17] = int[17](0, 1, 4, 9, 16, 25, 36, 49, 64, 81, 96, 109, 120, 129, 136, 141, 144);

#define NO_MATERIAL 0xFFFFu
#define SEASON_SUMMER 0
#define SEASON_AUTUMN 1
#define SEASON_WINTER 2
#define NEAR_TREE_LOD (-0.5)
#define SHADOW_SWITCH_LEVEL 17.5

float linear_step(float a, float b, float x)
{
    return clamp((x - a) / (b - a), 0.0, 1.0);
}

// The camera lod level at a camera-space point: one more for each halving of the distance, comparable with tile
// levels.
float cameraLodLevel(vec3 p)
{
    return camera.lodFactor - log2(max(length(p), camera.nearPlane));
}

// ---------------------------------------------------------------- imposter views

int imposterViewIndex(int i, int j)
{
    return yOffset[j + 8] + i + (8 - abs(j));
}

struct ImposterViews
{
    ivec3 views;
    vec3 weights; // barycentric, summing to 1
    int best;     // the view of the largest weight
};

// The three views around a direction (tree frame, pointing from the tree towards the eye; directions below the
// horizon are taken at the horizon) with their barycentric weights on the hemi-octahedral lattice of the views.
ImposterViews calcLayersOctahedron(vec3 d)
{
    d.z = max(d.z, 0.0);
    float n = abs(d.x) + abs(d.y) + d.z;
    vec2 o = n > 0.0 ? d.xy / n : vec2(0.0);
    vec2 a = abs(o) * float(numTexVertical - 1);
    float sum = a.x + a.y;
    if (sum > 8.0)
        a *= 8.0 / sum;
    ivec2 c = ivec2(floor(a));
    if (c.x + c.y >= 8) {
        if (c.x > 0)
            c.x -= 1;
        else
            c.y -= 1;
    }
    vec2 f = a - vec2(c);
    ivec2 p0, p1, p2;
    vec3 w;
    if (f.x + f.y <= 1.0 || c.x + c.y >= 7) { // on the rim the upper triangle would leave the diamond
        p0 = c;
        p1 = c + ivec2(1, 0);
        p2 = c + ivec2(0, 1);
        w = vec3(1.0 - f.x - f.y, f.x, f.y);
    } else {
        p0 = c + ivec2(1, 1);
        p1 = c + ivec2(1, 0);
        p2 = c + ivec2(0, 1);
        w = vec3(f.x + f.y - 1.0, 1.0 - f.y, 1.0 - f.x);
    }
    ivec2 s = ivec2(o.x < 0.0 ? -1 : 1, o.y < 0.0 ? -1 : 1);
    ImposterViews r;
    r.views = ivec3(imposterViewIndex(s.x * p0.x, s.y * p0.y), imposterViewIndex(s.x * p1.x, s.y * p1.y),
                    imposterViewIndex(s.x * p2.x, s.y * p2.y));
    r.weights = max(w, vec3(0.0));
    r.weights /= max(r.weights.x + r.weights.y + r.weights.z, 1e-6);
    r.best = r.weights.x >= r.weights.y && r.weights.x >= r.weights.z ? r.views.x
             : (r.weights.y >= r.weights.z ? r.views.y : r.views.z);
    return r;
}

// The weights drawn with: the best view alone at triple factor 0, the barycentric weights at 1, normalised.
vec3 mixViewWeights(ImposterViews v, float tripleFactor)
{
    vec3 bestOnly = vec3(v.views.x == v.best ? 1.0 : 0.0, v.views.y == v.best && v.views.x != v.best ? 1.0 : 0.0,
                         v.views.z == v.best && v.views.x != v.best && v.views.y != v.best ? 1.0 : 0.0);
    vec3 w = mix(bestOnly, v.weights, tripleFactor);
    return w / max(w.x + w.y + w.z, 1e-6);
}

// ---------------------------------------------------------------- switches

// Whether the imposter of a tree at lod (log2 of the imposter size over the tree's pixel radius) is drawn; at the
// imposter mix level the 3D tree takes over below -0.5, except in plain-colour mode.
bool imposterDrawn(int level, float lod, bool plainColor)
{
    return level != IMPOSTER_MIX_LEVEL || plainColor || lod >= NEAR_TREE_LOD;
}

// Whether the near-tree pass keeps a tree of that lod (its complement at the mix level).
bool nearTreeDrawn(float lod)
{
    return lod < NEAR_TREE_LOD;
}

// Whether a tree of a tile of that level casts its shadow from the triple list (bestLod) or from the shadow list:
// at the imposter mix level the lists split at camera lod level 17.5, so each tree casts exactly once.
bool shadowDrawn(bool bestLod, int level, float lodLevel)
{
    if (bestLod)
        return level != IMPOSTER_MIX_LEVEL || lodLevel >= SHADOW_SWITCH_LEVEL;
    return level != IMPOSTER_MIX_LEVEL || lodLevel < SHADOW_SWITCH_LEVEL;
}

// Season of one tree: winter where snow lies in winter mode (with a winter material); in autumn mode the autumn
// material, but one tree in 31 (random index a multiple of 31) keeps the winter material when there is one.
int treeSeason(bool winterMode, bool autumnMode, float snowFactor, uint randomIndex, bool hasAutumn, bool hasWinter)
{
    if (winterMode)
        return snowFactor > 0.0 && hasWinter ? SEASON_WINTER : SEASON_SUMMER;
    if (autumnMode && hasAutumn)
        return randomIndex % 31u == 0u && hasWinter ? SEASON_WINTER : SEASON_AUTUMN;
    return SEASON_SUMMER;
}

// The imposter material of a tree resource in a season.
uint seasonImposterMaterial(TreeResourceBlock r, int season)
{
    uint pair = r.imposterAutumnMaterialIndex_imposterWinterMaterialIndex;
    if (season == SEASON_AUTUMN && (pair & 0xFFFFu) != NO_MATERIAL)
        return pair & 0xFFFFu;
    if (season == SEASON_WINTER && (pair >> 16u) != NO_MATERIAL)
        return pair >> 16u;
    return r.imposterMaterialIndex;
}

// ---------------------------------------------------------------- placement

struct TreePlace
{
    vec2 uv;          // position in the tile, 0..1
    float f;          // random value in [0, 1) of the position (the tree's scale is 1 - 0.4 f)
    float scale;
    float turn;       // radians about the tile's up
    uint randomIndex; // round(f x 65535)
    bool inside;      // inside the tile
};

// The place of instance number `instance` of a tile of a level with column and row ij0 and a planting order (the
// layout of ":/forestHash.glsl", shared with the tile generation and the near trees).
TreePlace placeTreeInstance(int level, ivec2 ij0, uint instance, int order)
{
    ForestPlantSlot slot = forestPlantSlot(instance, level, ij0);
    TreePlace t;
    t.uv = forestPlantPosition(slot, order, level);
    t.inside = forestInsideTile(t.uv);
    t.scale = slot.scale;
    t.f = (1.0 - slot.scale) / 0.4;
    t.turn = slot.turn;
    t.randomIndex = slot.randomIndex;
    return t;
}

// The terrain point of a tile coordinate relative to the tile origin (units, world axes), from the tile's first lod
// layer.
vec3 treeGroundPosition(Tile tile, vec2 uv)
{
    float layer = float(tile.lodLayers.x);
    float cs = float(textureSize(coordMap, 0).x);
    float hs = float(textureSize(heightMap, 0).x);
    vec3 p = textureLod(coordMap, vec3((uv * (cs - 3.0) + 1.5) / cs, layer), 0.0).xyz;
    float h = textureLod(heightMap, vec3((uv * (hs - 5.0) + 2.5) / hs, layer), 0.0).r;
    dvec3 w = normalize(tile.origin + dvec3(p));
    return vec3(w * double(h) + (w - tile.origin));
}

// The tree frame (metres) to camera space: on the ground at uv, x east and y north turned about the tile's up by
// the place's turn, scaled by the place's scale (as the near trees are placed).
mat4 treeModelView(Tile tile, TreePlace t)
{
    vec3 ground = treeGroundPosition(tile, t.uv);
    vec3 z = normalize(vec3(tile.origin) + ground);
    vec3 x = cross(vec3(0.0, 1.0, 0.0), z);
    x = dot(x, x) > 1e-12 ? normalize(x) : vec3(1.0, 0.0, 0.0);
    vec3 y = cross(z, x);
    float c = cos(t.turn), s = sin(t.turn);
    float k = t.scale * camera.metersToUnits;
    vec3 xr = (c * x + s * y) * k, yr = (-s * x + c * y) * k;
    return tile.tileToCamera * mat4(vec4(xr, 0.0), vec4(yr, 0.0), vec4(z * k, 0.0), vec4(ground, 1.0));
}

// Whether a tile's quarter at uv is drawn by loaded children instead (bit 2j + i clear, unless all four are set).
bool treeCulledByChildren(Tile tile, vec2 uv)
{
    uint m = tile.visibilityFlag & 15u;
    if (m == 15u)
        return false;
    int i = clamp(int(floor(2.0 * uv.x)), 0, 1), j = clamp(int(floor(2.0 * uv.y)), 0, 1);
    return (m & (1u << uint(2 * j + i))) == 0u;
}

// The homogeneous screen position (x, y, w; x / w and y / w in -1..1) of a camera-space vector (w = 0 part) or
// point (the reversed infinite projection's rows).
vec3 projectXYW(vec3 c)
{
    vec4 P = camera.projectionRow;
    return vec3(P.x * c.x + P.y * c.z, P.z * c.y + P.w * c.z, -c.z);
}

// Whether a camera-space sphere lies outside the view frustum (side planes and the near plane).
bool sphereOutsideFrustum(vec3 c, float r)
{
    vec4 P = camera.projectionRow;
    vec3 planes[4] = vec3[4](vec3(P.x, 0.0, P.y - 1.0), vec3(-P.x, 0.0, -P.y - 1.0), vec3(0.0, P.z, P.w - 1.0),
                             vec3(0.0, -P.z, -P.w - 1.0));
    for (int i = 0; i < 4; ++i)
        if (dot(planes[i], c) < -r * length(planes[i]))
            return true;
    return -c.z < camera.nearPlane - r;
}

// Whether a tree's oriented crown box lies outside the view frustum: the box about centre (tree frame, metres) with
// the half extents along the tree frame's axes, taken to camera space by mv (tree metres to camera space), against
// the side planes through the eye and the near plane.
bool boxOutsideFrustum(mat4 mv, vec3 centre, vec3 halfExtents)
{
    vec3 c = (mv * vec4(centre, 1.0)).xyz;
    vec3 a0 = mv[0].xyz * halfExtents.x, a1 = mv[1].xyz * halfExtents.y, a2 = mv[2].xyz * halfExtents.z;
    vec4 P = camera.projectionRow;
    vec3 planes[4] = vec3[4](vec3(P.x, 0.0, P.y - 1.0), vec3(-P.x, 0.0, -P.y - 1.0), vec3(0.0, P.z, P.w - 1.0),
                             vec3(0.0, -P.z, -P.w - 1.0));
    for (int i = 0; i < 4; ++i) {
        vec3 n = planes[i];
        float r = abs(dot(n, a0)) + abs(dot(n, a1)) + abs(dot(n, a2));
        if (dot(n, c) < -r)
            return true;
    }
    return -c.z < camera.nearPlane - (abs(a0.z) + abs(a1.z) + abs(a2.z));
}

#ifdef PARTICLE_WIND
vec3 getParticleWind(vec3 cameraPosition);

// The wind at a tree in its frame (m/s, x and y across, z up): the ground wind (a local east-north direction and a
// speed) and the particle emitters' wind at the tree's foot, taken from camera space into the tree's frame, which
// modelView (tree metres to camera space) turns about the up axis tree by tree. Programs that define PARTICLE_WIND
// link ":/particleWind.glsl" into the stage.
vec3 windInTreeFrame(mat4 modelView, vec2 windVector, float windSpeed)
{
    mat3 toCamera = mat3(modelView);
    float scale = sqrt(max(dot(toCamera[0], toCamera[0]), 1e-30));
    vec2 ground = dot(windVector, windVector) > 0.0 ? normalize(windVector) * windSpeed : vec2(0.0);
    vec3 windCamera = mat3(camera.localToCamera) * vec3(ground, 0.0)
                      + getParticleWind((modelView * vec4(0.0, 0.0, 0.0, 1.0)).xyz);
    return transpose(toCamera) * windCamera / scale;
}
#endif

// Radius in pixels of a camera-space sphere, and log2 of the imposter size over it: below -0.5 the 3D tree is
// drawn. The same measure as the near-tree pass (the camera block's projection and viewport).
float projectedRadiusPixels(vec3 c, float r)
{
    return forestPixelSize(r, length(c), camera.nearPlane, camera.projectionMatrix[1][1], float(camera.viewport.w));
}

float imposterLod(float pixelRadius)
{
    return forestImposterLod(float(IMPOSTER_TEXTURE_SIZE), pixelRadius);
}

// The map from screen (ndc x, y, 1) to the imposter plane of a view (s, t, 1 in -1..1 across the capture box, up to
// a factor): the inverse of the projection of the plane through the crown centre.
mat3 imposterScreenMap(mat4 modelView, int view, float R, float V)
{
    mat3 rot = transpose(mat3(imposterViews[view]));
    vec3 centre = (modelView * vec4(0.0, 0.0, V, 1.0)).xyz;
    mat3 A = mat3(projectXYW(mat3(modelView) * (rot[0] * R)), projectXYW(mat3(modelView) * (rot[1] * R)),
                  projectXYW(centre));
    return inverse(A);
}

// The bounding box (min u, max u, min v, max v in 0..1) of a view of a tree resource.
vec4 imposterBox(TreeResourceBlock r, int view)
{
    if (!bindlessValid(r.imposterBBOXTex))
        return vec4(0.0, 1.0, 0.0, 1.0);
    return bindlessTexture1DLod(r.imposterBBOXTex, (float(view) + 0.5) / 145.0, 0.0);
}
#endif
