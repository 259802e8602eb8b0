// Near trees: places one trunk (TREE_TRUNK) or leaf record of a tree by walking up its parent trunks, sways it in the
// wind for this and the previous frame, picks the tree's materials by season and sets the tessellation levels by
// the record's size on screen. A record of length 0 is not drawn. The wind is the ground wind plus the particle
// emitters' wind field at the tree (particleWind.glsl, linked into this stage).
layout(vertices = 1) out;

flat in int vRecord[];
flat in int vTree[];
patch out vec3 tOrigin;        // base of the record in the tree frame
patch out mat3 tRotation;      // rotation of the record, swayed for this frame
patch out mat3 tRotationPrev;  // and for the previous frame
patch out vec4 tShape;         // trunks: length, r0, r1, texture scale; leaves: length, shift, law, leaf index
patch out mat2 tLeafRotation;
patch out uvec2 tDisplacement; // a trunk's 1-D displacement texture (0: straight)
patch out ivec4 tMaterial;     // material, snow (as bits), random index, tree
patch out float tFlutter;      // leaves: lean of the card towards its right for this frame (previous in tFlutterPrev)
patch out float tFlutterPrev;

uniform bool winterMode = false;
uniform bool autumnMode = false;
uniform vec2 resolution = vec2(1.0);
uniform float timeStampPreviousFrameMs = 0.0;
uniform vec2 windVector = vec2(1.0, 0.0);
uniform float windSpeed = 0.0;

mat3 rotationAbout(vec3 axis, float angle)
{
    float c = cos(angle), s = sin(angle), t = 1.0 - c;
    vec3 a = axis;
    return mat3(t * a.x * a.x + c, t * a.x * a.y + s * a.z, t * a.x * a.z - s * a.y,
                t * a.x * a.y - s * a.z, t * a.y * a.y + c, t * a.y * a.z + s * a.x,
                t * a.x * a.z + s * a.y, t * a.y * a.z - s * a.x, t * a.z * a.z + c);
}

// Sway of a branch of radius r at time t (seconds): up to min(pi / 300 x wind speed, pi / 6), scaled by
// ((0.25 - r) / 0.25)^2; branches of 0.25 m and more stand still.
float swayAngle(float r, float phase, float speed)
{
    if (r >= 0.25)
        return 0.0;
    float k = (0.25 - r) / 0.25;
    return min(PI / 300.0 * speed, PI / 6.0) * k * k * sin(phase);
}

float leafFlutter(float time, int leaf, float speed)
{
    float t = time * 3.0 + float(leaf);
    return mix(0.0, 0.03, clamp(speed / 10.0, 0.0, 1.0)) * 2.0 * sin(2.0 * t);
}


void main()
{
    int r = vRecord[0];
    int tree = vTree[0];
    TreePointBlock instance = nearTrees[tree];
    uint resourceIndex = min(instance.texIndex_randomIndex & 0xFFFFu, 255u);
    uint randomIndex = instance.texIndex_randomIndex >> 16u;
    TreeResourceBlock res = treeResources[resourceIndex];
    float time = camera.timeStamp * 0.001;
    float timePrev = timeStampPreviousFrameMs * 0.001;
    // The wind at the tree in its frame: the ground wind and the emitters' field at the tree's foot.
    vec2 windTree = windInTreeFrame(instance.modelView, windVector, windSpeed).xy;
    float speed = length(windTree);
    vec3 wind = speed > 0.0 ? vec3(windTree / speed, 0.0) : vec3(1.0, 0.0, 0.0);
    vec3 axis = normalize(cross(vec3(0.0, 0.0, 1.0), wind));

#ifdef TREE_TRUNK
    float length_ = trunks[r].length;
    tOrigin = trunkOrigin(r);
    mat3 rotation = mat3(trunks[r].rotationMatrixGlobal);
    tShape = vec4(trunks[r].length, trunks[r].r0, trunks[r].r1, max(trunks[r].albedoMeterSize, 0.01));
    tLeafRotation = mat2(1.0);
    tDisplacement = trunks[r].displacementMap;
    float radius = trunks[r].r0;
    float windPhase = float(trunks[r].windIndex) + float(randomIndex);
    tFlutter = tFlutterPrev = 0.0;
    int season = SEASON_SUMMER;
    uint material = res.trunkIndex_branchIndex & 0xFFFFu;
    float snow = winterMode ? instance.snowFactor : 0.0;
#else
    float length_ = leaves[r].length;
    int parent = leaves[r].parentIndex;
    tOrigin = parent >= 0 ? pointOnTrunk(parent, leaves[r].coordInParent01) : vec3(0.0);
    mat3 rotation = mat3(leaves[r].rotationMatrixGlobal);
    tShape = vec4(leaves[r].length, leaves[r].shift, float(leaves[r].lawIndex), float(r));
    tLeafRotation = leaves[r].rotMat;
    tDisplacement = uvec2(0u);
    float radius = parent >= 0 ? trunks[parent].r1 : 0.0;
    float windPhase = (parent >= 0 ? float(trunks[parent].windIndex) : 0.0) + float(randomIndex);
    tFlutter = leafFlutter(time, r, speed);
    tFlutterPrev = leafFlutter(timePrev, r, speed);
    uint branchPair = res.branchAutumnIndex_branchWinterIndex;
    float snow = winterMode ? instance.snowFactor : 0.0;
    int season = treeSeason(winterMode, autumnMode, snow, randomIndex, (branchPair & 0xFFFFu) != NO_MATERIAL,
                            (branchPair >> 16u) != NO_MATERIAL);
    uint material = res.trunkIndex_branchIndex >> 16u;
    if (season == SEASON_AUTUMN)
        material = branchPair & 0xFFFFu;
    else if (season == SEASON_WINTER)
        material = branchPair >> 16u;
#endif
    tRotation = rotationAbout(axis, swayAngle(radius, time * 3.0 + windPhase, speed)) * rotation;
    tRotationPrev = rotationAbout(axis, swayAngle(radius, timePrev * 3.0 + windPhase, speed)) * rotation;
    tMaterial = ivec4(int(min(material, 511u)), int(floatBitsToUint(snow)), int(randomIndex), tree);

    // Tessellation by the record's size on screen.
    mat4 mv = instance.modelView;
    vec3 base = (mv * vec4(tOrigin, 1.0)).xyz;
    float unitsPerMetre = length(mv[0].xyz);
    float distance = max(length(base), camera.nearPlane);
    float pixelsPerMetre = unitsPerMetre / distance * abs(camera.projectionRow.z) * 0.5 * resolution.y;
    float edgePixels = length_ * pixelsPerMetre;
    bool drawn = length_ > 0.0 && instance.alpha > 0.0;
#ifdef TREE_TRUNK
    float linearMax = float(min(trunks[r].tessLevelLinear, 16));
    float radialMax = float(min(trunks[r].tessLevelRadial, 8));
    float linear = max(2.0, min(linearMax * edgePixels / 256.0, linearMax));
    float radial = max(3.0, min(radialMax * 2.0 * tShape.y * pixelsPerMetre / 48.0, radialMax));
    gl_TessLevelOuter[0] = drawn ? linear : 0.0;
    gl_TessLevelOuter[1] = drawn ? radial : 0.0;
    gl_TessLevelOuter[2] = drawn ? linear : 0.0;
    gl_TessLevelOuter[3] = drawn ? radial : 0.0;
    gl_TessLevelInner[0] = radial;
    gl_TessLevelInner[1] = linear;
#else
    float levelMax = float(min(leaves[r].tessLevel, 6));
    float level = max(1.0, min(levelMax * edgePixels / 1024.0, levelMax));
    gl_TessLevelOuter[0] = drawn ? level : 0.0;
    gl_TessLevelOuter[1] = drawn ? level : 0.0;
    gl_TessLevelOuter[2] = drawn ? level : 0.0;
    gl_TessLevelOuter[3] = drawn ? level : 0.0;
    gl_TessLevelInner[0] = level;
    gl_TessLevelInner[1] = level;
#endif
}
