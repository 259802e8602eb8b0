// Object culling and draw-command generation, one thread per record; the pass is chosen by the subroutine:
//   0 NodePass           node transforms, camera culling and fade
//   1 SubMeshPass        one draw command per sub-mesh of a visible node: "complex" ones (mirrored, dynamic or with
//                        a material that needs the geometry stage) from numInvocations up, the others from 0
//   2 LightPass          visible light instances with their ranges
//   3 ShadowNodePass     shadow-caster masks of the sun cascades and the local shadow maps
//   4 ShadowSubMeshPass  shadow draw commands
// Needs the deferred header, the atmosphere functions, the material header and the object records in front.

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(location = 0) uniform int numInvocations;
layout(location = 1) uniform int shadowMapsCounter;
uniform bool globalShadowsOff = false;
uniform bool localShadowsOff = false;

layout(std430, binding = 0) readonly buffer CandidateBlock
{
    Candidate candidates[];
};
layout(std430, binding = 2) buffer NodeTransformBlock
{
    NodeTransform nodeTransforms[];
};
layout(std430, binding = 3) readonly buffer ObjectTileBlock
{
    ObjectTile objectTiles[];
};
layout(std430, binding = 4) readonly buffer NodeBlock
{
    Node nodes[];
};
layout(std430, binding = 6) buffer LightNodeBlock
{
    LightNode lightNodes[];
};
layout(std430, binding = 7) buffer LightInstanceOutput
{
    LightInstance visibleLights[];
};
layout(std430, binding = 9) writeonly buffer DrawCommandBlock
{
    IndirectDraw drawCommands[];
};
layout(std430, binding = 10) readonly buffer BBoxBlock
{
    BBox meshBoxes[];
};
layout(std430, binding = 11) writeonly buffer ShadowDrawBlock
{
    IndirectDraw shadowDrawCommands[];
};
layout(std430, binding = 14) writeonly buffer LocalShadowDrawBlock
{
    IndirectDraw localShadowDrawCommands[];
};
layout(std430, binding = 27) writeonly buffer ProjectionTransformBlock
{
    mat4 projectionTransforms[];
};
layout(std140, binding = 13) uniform ShadowMapBlock
{
    ShadowMap shadowMaps[LOCAL_SHADOW_MAP_CAPACITY];
};

layout(binding = 0, offset = 0) uniform atomic_uint drawCounter[2];
layout(binding = 0, offset = 8) uniform atomic_uint shadowCounter[32];
layout(binding = 1, offset = 0) uniform atomic_uint visibleLightCounter;

layout(binding = 21) uniform sampler2D lightEffectiveRadiusTexture;

float linearstep(float a, float b, float x)
{
    return clamp((x - a) / (b - a), 0.0, 1.0);
}

// Whether a record on a tile lies in a quarter that a child tile draws (never on MAX_VECTOR_DATA_LEVEL tiles; the
// flags 0 and 15 never cull). Flag bit i is set when the tile draws quarter i itself; a quarter whose bit is clear
// is a child's, which places its own records there.
bool culledByChildTile(int tileIndex, vec2 uv)
{
    ObjectTile tile = objectTiles[tileIndex];
    uint flags = tile.visibilityFlag & 15u;
    if (tile.level == MAX_VECTOR_DATA_LEVEL || flags == 0u || flags == 15u)
        return false;
    ivec2 q = clamp(ivec2(floor(uv * 2.0)), ivec2(0), ivec2(1));
    uint quarter = uint(2 * q.y + q.x);
    return (flags & (1u << quarter)) == 0u;
}

// Oriented box test: the box's corners through modelView and projection. False when every corner is beyond one
// side plane or in front of the near plane (no far plane); pixelSize is the smaller side of the screen rectangle
// spanned by the corners past the near plane.
bool boxVisible(vec3 bmin, vec3 bmax, mat4 modelView, mat4 projection, float nearDistance, vec2 viewport,
                out float pixelSize)
{
    uvec4 outside = uvec4(0u);
    uint nearCount = 0u;
    vec2 lo = vec2(1e30);
    vec2 hi = vec2(-1e30);
    for (int i = 0; i < 8; ++i) {
        vec3 c = vec3((i & 1) != 0 ? bmax.x : bmin.x, (i & 2) != 0 ? bmax.y : bmin.y, (i & 4) != 0 ? bmax.z : bmin.z);
        vec4 v = modelView * vec4(c, 1.0);
        vec4 p = projection * v;
        outside += uvec4(p.x < -p.w, p.x > p.w, p.y < -p.w, p.y > p.w);
        if (-v.z < nearDistance) {
            ++nearCount;
        } else {
            vec2 ndc = p.xy / p.w;
            lo = min(lo, ndc);
            hi = max(hi, ndc);
        }
    }
    pixelSize = 0.0;
    if (any(equal(outside, uvec4(8u))) || nearCount == 8u)
        return false;
    vec2 extent = max(hi - lo, vec2(0.0)) * 0.5 * viewport;
    pixelSize = min(extent.x, extent.y);
    return true;
}

// The same against a light projection (the near side is not tested, the far side is).
bool boxInShadowFrustum(vec3 bmin, vec3 bmax, mat4 toLight, vec2 resolution, out float pixelSize)
{
    uvec4 outside = uvec4(0u);
    uint beyondFar = 0u;
    vec2 lo = vec2(1e30);
    vec2 hi = vec2(-1e30);
    for (int i = 0; i < 8; ++i) {
        vec3 c = vec3((i & 1) != 0 ? bmax.x : bmin.x, (i & 2) != 0 ? bmax.y : bmin.y, (i & 4) != 0 ? bmax.z : bmin.z);
        vec4 p = toLight * vec4(c, 1.0);
        outside += uvec4(p.x < -p.w, p.x > p.w, p.y < -p.w, p.y > p.w);
        beyondFar += uint(p.z > p.w);
        vec2 ndc = p.xy / max(abs(p.w), 1e-30) * sign(p.w);
        lo = min(lo, ndc);
        hi = max(hi, ndc);
    }
    pixelSize = 0.0;
    if (any(equal(outside, uvec4(8u))) || beyondFar == 8u)
        return false;
    vec2 extent = (min(hi, vec2(1.0)) - max(lo, vec2(-1.0))) * 0.5 * resolution;
    pixelSize = min(extent.x, extent.y);
    return true;
}

// A box (model frame; toLight takes it into the light's frame, looking down -z) against a local shadow map.
bool localShadowHit(vec3 bmin, vec3 bmax, mat4 toLight, mat4 projection, float nearDistance, float farDistance)
{
    uvec4 outside = uvec4(0u);
    uint beforeNear = 0u;
    uint beyondFar = 0u;
    for (int i = 0; i < 8; ++i) {
        vec3 c = vec3((i & 1) != 0 ? bmax.x : bmin.x, (i & 2) != 0 ? bmax.y : bmin.y, (i & 4) != 0 ? bmax.z : bmin.z);
        vec4 v = toLight * vec4(c, 1.0);
        vec4 p = projection * v;
        outside += uvec4(p.x < -p.w, p.x > p.w, p.y < -p.w, p.y > p.w);
        beforeNear += uint(-v.z < nearDistance);
        beyondFar += uint(-v.z > farDistance);
    }
    return !(any(equal(outside, uvec4(8u))) || beforeNear == 8u || beyondFar == 8u);
}

vec2 screenPosition(vec3 cameraPosition)
{
    vec4 p = camera.projectionMatrix * vec4(cameraPosition, 1.0);
    return (p.xy / p.w * 0.5 + 0.5) * vec2(camera.viewport.zw);
}

subroutine void CullPass(uint i);
subroutine uniform CullPass cullPass;

layout(index = 0) subroutine(CullPass) void NodePass(uint i)
{
    if (i >= uint(nodeTransforms.length()) || i >= uint(projectionTransforms.length()))
        return;
    Node node = nodes[i];
    mat4 culled = mat4(0.0);
    culled[3].w = -1.0;
    nodeTransforms[i].modelView = culled;
    if (node.visible == 0u)
        return;
    mat4 modelView = node.modelToTileMatrix;
    bool onTile = node.tileIndex >= 0;
    if (onTile) {
        if (culledByChildTile(node.tileIndex, node.uv))
            return;
        modelView = objectTiles[node.tileIndex].tileToCamera * node.modelToTileMatrix;
    }
    modelView = unpackedModelView(modelView);
    projectionTransforms[i] = camera.projectionMatrixUnjittered * modelView;
    mat4 packedMv = modelView;
    packedMv[3].w = 0.0;
    nodeTransforms[i].modelView = packedMv;
    nodeTransforms[i].viewModel = inverse(modelView);
    if (node.meshIndex < 0 || node.meshIndex >= MESH_CAPACITY)
        return; // shadow-only (or a mesh outside the pool)
    BBox box = meshBoxes[node.meshIndex];
    float pixelSize;
    if (!boxVisible(box.bmin, box.bmax, modelView, camera.projectionMatrix, camera.nearPlane, vec2(camera.viewport.zw),
                    pixelSize))
        return;
    float fade = 1.0;
    if (onTile) {
        fade = linearstep(1.0, 2.0, pixelSize);
        if (fade < 0.1)
            return;
    }
    packedMv[3].w = fade;
    packedMv[2].w = intBitsToFloat(node.prevTransformIndex);
    nodeTransforms[i].modelView = packedMv;
}

bool needsGeometryStage(mat4 packedModelView, uint materialIndex)
{
    if (determinant(mat3(packedModelView)) < 0.0 || nodePrevTransformIndex(packedModelView) != -1)
        return true;
    uint flags = materialAt(materialIndex).flags;
    return (flags & (OPACITY_MAP_FLAG | TWO_SIDED_FLAG | ALPHA_AS_OPACITY_FLAG | METER_UV_FLAG | FACE_NORMAL_FLAG))
           != 0u;
}

layout(index = 1) subroutine(CullPass) void SubMeshPass(uint i)
{
    Candidate c = candidates[i];
    if (c.nodeIndex >= uint(nodeTransforms.length()) || c.materialIndex >= uint(MAX_MATERIAL_COUNT))
        return;
    mat4 packedMv = nodeTransforms[c.nodeIndex].modelView;
    if (!(nodeFade(packedMv) > 0.0))
        return;
    uint index;
    if (needsGeometryStage(packedMv, c.materialIndex))
        index = uint(numInvocations) + atomicCounterIncrement(drawCounter[0]);
    else
        index = atomicCounterIncrement(drawCounter[1]);
    if (index < uint(drawCommands.length()))
        drawCommands[index] = IndirectDraw(c.count, 1u, c.firstIndex, c.baseVertex, i);
}

layout(index = 2) subroutine(CullPass) void LightPass(uint i)
{
    LightNode node = lightNodes[i];
    lightNodes[i].instanceIndex = -1;
    if (node.visible == 0u || node.lightIndex < 0 || node.lightIndex >= 819)
        return;
    mat4 modelView = node.modelToTileMatrix;
    if (node.tileIndex >= 0) {
        if (culledByChildTile(node.tileIndex, node.uv))
            return;
        modelView = objectTiles[node.tileIndex].tileToCamera * node.modelToTileMatrix;
    }
    modelView = unpackedModelView(modelView);
    vec3 position = modelView[3].xyz;
    Light light = lightAt(node.lightIndex);

    float sigma = getHazeSigmaAt(position) * 0.001; // 1/km to 1/m
    float visibleRange = sigma > 0.0 ? 3.91 / sigma : 1e30;
    if ((light.flags & AUTO_SWITCH_OFF_FLAG) != 0u && visibleRange > 2000.0
        && getMainLightAmbientIlluminance(position) > globalSettings.lightsAutoSwitchOffIlluminanceThreshold * 3.1415927e-5)
        return;

    float k = (1.0 / PI) * 0.8 * preexposition * light.intensity * globalSettings.artificialLightIntensityFactor
              * unpackUnorm4x8(light.color).a;
    if (!(k > 0.0))
        return; // a light without intensity lights nothing
    float threshold = globalSettings.luminanceThreshold / k;
    float range = 1.0 / sqrt(threshold);
    float halo = 0.0;
    if (sigma > 0.0) {
        vec2 uv = vec2((log(threshold) / log(10.0) + 9.5) / 12.0, (log2(3.91 / sigma) + 0.5) / 20.0);
        vec2 factors = texture(lightEffectiveRadiusTexture, uv).rg;
        range *= factors.x;
        halo = factors.y * range;
    }
    range = min(light.maxRange, range);

    float radius = range * camera.metersToUnits;
    if (position.z - radius >= 0.0)
        return;
    mat4 p = transpose(camera.projectionMatrix); // rows as columns
    vec4 planes[4] = vec4[4](p[3] + p[0], p[3] - p[0], p[3] + p[1], p[3] - p[1]);
    for (int s = 0; s < 4; ++s)
        if (dot(planes[s].xyz, position) + planes[s].w < -radius * length(planes[s].xyz))
            return;
    if (light.type != SPHERE_LIGHT || (light.flags & (CULL_Y_FLAG | CULL_Z_FLAG)) != 0u) {
        float ignored;
        if (!boxVisible(light.bboxMin.xyz * range, light.bboxMax.xyz * range, modelView, camera.projectionMatrix,
                        camera.nearPlane, vec2(camera.viewport.zw), ignored))
            return;
    }

    vec2 s0 = screenPosition(position);
    float along = min(distance(s0, screenPosition(position + vec3(radius, 0.0, 0.0))),
                      distance(s0, screenPosition(position + vec3(0.0, radius, 0.0))));
    float pixelFade = linearstep(1.0, 2.0, along);

    uint instance = atomicCounterIncrement(visibleLightCounter);
    if (instance >= uint(visibleLights.length()))
        return;
    lightNodes[i].instanceIndex = int(instance);
    visibleLights[instance].modelViewMatrix = mat4x3(modelView);
    visibleLights[instance].viewModelMatrix = mat4x3(inverse(modelView));
    visibleLights[instance].lightIndex = node.lightIndex;
    visibleLights[instance].fadeLevel = node.fadeLevel;
    visibleLights[instance].minRangeMeters = light.minRange;
    visibleLights[instance].maxRangeMeters = range;
    visibleLights[instance].intensity = light.intensity * pixelFade;
    visibleLights[instance].hazeSigmaMeters = sigma;
    visibleLights[instance].maxHaloRadiusMeters = halo;
    visibleLights[instance].shadowMapIndex = node.shadowMapIndex;
}

layout(index = 3) subroutine(CullPass) void ShadowNodePass(uint i)
{
    if (i >= uint(nodeTransforms.length()))
        return;
    mat4 packedMv = nodeTransforms[i].modelView;
    if (nodeFade(packedMv) < 0.0)
        return;
    Node node = nodes[i];
    int mesh = node.meshIndex < 0 ? -node.meshIndex - 1 : node.meshIndex;
    if (mesh >= MESH_CAPACITY)
        return;
    BBox box = meshBoxes[mesh];
    mat4 modelView = unpackedModelView(packedMv);
    uint mask = 0u;
    vec4 fades = vec4(0.0);
    if (!globalShadowsOff) {
        for (int c = 0; c < CASCADE_COUNT; ++c) {
            if (!(splitRange[c].y > splitRange[c].x))
                continue;
            float pixelSize;
            if (!boxInShadowFrustum(box.bmin, box.bmax, lightProjection[c] * modelView,
                                    vec2(camera.SHADOW_MAP_RESOLUTION), pixelSize))
                continue;
            fades[c] = linearstep(1.5, 3.0, pixelSize);
            if (fades[c] > 0.1)
                mask |= 1u << uint(c);
        }
    }
    if (!localShadowsOff) {
        for (int m = 0; m < min(shadowMapsCounter, LOCAL_SHADOW_MAP_CAPACITY); ++m) {
            int instance = shadowMaps[m].lightInstanceIndex;
            if (shadowMaps[m].lightNodeIndex >= 0 && shadowMaps[m].lightNodeIndex < lightNodes.length())
                instance = lightNodes[shadowMaps[m].lightNodeIndex].instanceIndex;
            if (instance < 0 || instance >= visibleLights.length() || !(visibleLights[instance].maxRangeMeters > 0.0))
                continue;
            // the light's frame with its axes remapped to (y, z, -x), the map's projection, near 0.1 m and far at
            // the light's range; the light's frame is in metres (its view-model matrix undoes the model's scale to
            // Earth radii), as the map's projection and the lighting's look-up are
            mat4 cameraToLight = mat4(visibleLights[instance].viewModelMatrix);
            cameraToLight[3].w = 1.0;
            mat4 axes = mat4(vec4(0, 0, -1, 0), vec4(1, 0, 0, 0), vec4(0, 1, 0, 0), vec4(0, 0, 0, 1));
            mat4 toLight = axes * cameraToLight * modelView;
            if (localShadowHit(box.bmin, box.bmax, toLight, shadowMaps[m].projection, 0.1,
                               visibleLights[instance].maxRangeMeters))
                mask |= 1u << uint(4 + m);
        }
    }
    if (mask == 0u)
        return;
    packedMv[0].w = uintBitsToFloat(mask);
    packedMv[1].w = uintBitsToFloat(packUnorm4x8(fades));
    nodeTransforms[i].modelView = packedMv;
}

layout(index = 4) subroutine(CullPass) void ShadowSubMeshPass(uint i)
{
    Candidate c = candidates[i];
    if (c.nodeIndex >= uint(nodeTransforms.length()) || c.materialIndex >= uint(MAX_MATERIAL_COUNT))
        return; // the shadow programs read the material
    uint mask = nodeShadowMask(nodeTransforms[c.nodeIndex].modelView);
    IndirectDraw command = IndirectDraw(c.count, 1u, c.firstIndex, c.baseVertex, i);
    if ((mask & 15u) != 0u) {
        uint slot = atomicCounterIncrement(shadowCounter[0]);
        if (slot < uint(shadowDrawCommands.length()))
            shadowDrawCommands[slot] = command;
    }
    for (int m = 0; m < LOCAL_SHADOW_MAP_CAPACITY; ++m) {
        if ((mask & (1u << uint(4 + m))) == 0u)
            continue;
        uint slot = atomicCounterIncrement(shadowCounter[4 + m]);
        if (slot < uint(LOCAL_SHADOW_DRAWS_PER_MAP))
            localShadowDrawCommands[m * LOCAL_SHADOW_DRAWS_PER_MAP + int(slot)] = command;
    }
}

void main()
{
    uint i = gl_GlobalInvocationID.x;
    if (i >= uint(numInvocations))
        return;
    cullPass(i);
}
