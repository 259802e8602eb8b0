// The cube field of a type-3 sensor, generated from the vertex index: cell (x, y, z) of a countX x countY x countZ
// grid around the sensor in the local frame, jittered by half a cell. A cell is kept when it lies within the range
// and the sensor's own field, and every sensor whose field contains it sees it behind its first surface (its
// distance less half a cell face's diagonal is beyond the depth the sensor's cube map holds in its direction).
// A kept cell is a point sprite of a quarter of its projected size; a dropped one is moved outside the view.

layout(location = 9) uniform vec3 sensorCamera;           // the drawing sensor in camera space, Earth radii
layout(location = 10) uniform mat3 localToCameraRotation; // the local frame's axes in camera space
layout(location = 11) uniform mat4 cameraToSensor;        // camera (Earth radii) to the drawing sensor (metres)
uniform int countX;
uniform int countY;
uniform int countZ;
uniform vec2 cubeSize;            // metres: horizontal, vertical
uniform float shadowMapMeterSize; // the range, metres
uniform float fieldDegrees;       // half the vertical field of every sensor
uniform float ownFieldDegrees;    // the same for the drawing sensor's own cells
uniform int lidarCount;

layout(std430, binding = 11) readonly buffer LidarViews
{
    mat4 cameraToModel[];
};
// Per sensor: the cube-map array's handle (x, y) and the sensor's cube in it (z).
layout(std430, binding = 12) readonly buffer LidarCubes
{
    uvec4 lidarCubes[];
};

uint wangHash(uint s)
{
    s = (s ^ 61u) ^ (s >> 16u);
    s *= 9u;
    s = s ^ (s >> 4u);
    s *= 0x27d4eb2du;
    s = s ^ (s >> 15u);
    return s;
}

uint integerHash(uint x)
{
    return x * 1103515245u + 12345u;
}

// A pseudo-random vector in [-1, 1]^3 from the point index.
vec3 cellJitter(uint v)
{
    uint h = wangHash(v);
    uvec3 k = uvec3(integerHash(h), integerHash(h >> 10u), integerHash(h >> 20u));
    return vec3((k >> 8u) & 0xFFFFu) / 65535.0 * 2.0 - 1.0;
}

float elevationDegrees(vec3 p, float distance)
{
    return degrees(asin(clamp(p.z / max(distance, 1e-6), -1.0, 1.0)));
}

void main()
{
    int v = gl_VertexID;
    int x = v % countX;
    int y = (v / countX) % countY;
    int z = v / (countX * countY);
    vec3 cell = vec3(float(x) - 0.5 * float(countX), float(y) - 0.5 * float(countY), float(z) - 0.5 * float(countZ));
    vec3 offset = (cell + 0.5 * cellJitter(uint(v))) * vec3(cubeSize.x, cubeSize.x, cubeSize.y);
    vec3 c = sensorCamera + localToCameraRotation * (offset * camera.metersToUnits);

    vec3 own = (cameraToSensor * vec4(c, 1.0)).xyz;
    float ownDistance = length(own);
    bool keep = ownDistance <= shadowMapMeterSize && abs(elevationDegrees(own, ownDistance)) <= ownFieldDegrees;
    float halfDiagonal = cubeSize.x / sqrt(2.0);
    for (int i = 0; i < lidarCount && keep; ++i) {
        vec3 q = (cameraToModel[i] * vec4(c, 1.0)).xyz;
        float d = length(q);
        if (d > shadowMapMeterSize || abs(elevationDegrees(q, d)) > fieldDegrees)
            continue;
        uvec4 cube = lidarCubes[i];
        float stored = bindlessTextureCubeArrayLod(cube.xy, vec4(q, float(cube.z)), 0.0).r;
        if (max(0.0, (d - halfDiagonal) / shadowMapMeterSize) <= stored)
            keep = false; // this sensor sees the cell
    }

    vec4 clip = camera.projectionMatrixUnjittered * vec4(c, 1.0);
    if (!keep || c.z >= 0.0) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);
        gl_PointSize = 1.0;
        return;
    }
    float pixels = cubeSize.x * camera.metersToUnits * camera.projectionMatrixUnjittered[1][1]
                   * 0.5 * float(camera.viewport.w) / -c.z;
    gl_Position = clip;
    gl_PointSize = max(1.0, 0.25 * pixels);
}
