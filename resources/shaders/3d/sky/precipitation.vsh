// Rain and snow drops around the camera: one point per drop of the drop buffer, shown inside the area of a rain
// record (the first record whose area holds the drop), falling and blown by the wind.
struct RainPoint // 80 bytes, std430
{
    mat4 cameraToCloud;
    float depth;
    float radius;
    float altitude;
    int type;
};
layout(std430, binding = 11) readonly buffer RainPointBlock
{
    RainPoint rainPoints[];
};
layout(std430, binding = 10) readonly buffer DropBlock
{
    vec4 drops[];
};
layout(binding = 11) uniform sampler1D windTexture;
uniform int rainPointNum;
uniform vec3 velocity;
uniform float windTexHeight = 20000.0; // metres the wind texture spans

out DropVertex
{
    vec3 localPosition; // metres, local frame
    vec3 direction;     // camera space
    flat int type;
    flat int visible;
}
outDrop;

void main()
{
    int k = gl_VertexID;
    int count = drops.length();
    outDrop.visible = -1;
    outDrop.type = 0;
    outDrop.localPosition = vec3(0.0);
    outDrop.direction = vec3(0.0, 0.0, -1.0);
    if (count == 0)
        return;
    vec4 drop = drops[k % count];
    vec4 neighbour = drops[(k + 1) % count];
    float time = camera.timeStamp / 1000.0;
    float cameraHeight = (length(camera.earthCenter.xyz) - 1.0) * camera.unitsToMeters;
    vec3 p0 = camera.unitsToMeters * camera.cameraToLocal[3].xyz;
    vec2 wind = texture(windTexture, p0.z / windTexHeight).xy;
    for (int i = 0; i < rainPointNum; ++i) {
        RainPoint rain = rainPoints[i];
        bool snow = rain.type == 2;
        float R = snow ? 20.0 : 50.0;
        float fall = snow ? 0.0125 : 0.3;
        vec3 u = drop.xyz;
        u.z = fract(u.z - fall * time);
        u = 2.0 * u - 1.0;
        vec3 d = R * u;
        vec2 shift = (2.0 * neighbour.xy - 1.0) * 5.0 + wind;
        vec3 localDrop = d + (vec3(shift, 0.0) + velocity) * u.z;
        vec3 cloudOffset = camera.unitsToMeters * rain.cameraToCloud[3].xyz + localDrop;
        bool inside = cameraHeight < rain.depth / 2.0 + rain.altitude && length(cloudOffset.xy) < rain.radius;
        if (inside) {
            outDrop.visible = 0;
            outDrop.type = rain.type;
            outDrop.localPosition = p0 + localDrop;
            outDrop.direction = -normalize(mat3(camera.localToCamera) * (vec3(shift, R) + velocity));
            break;
        }
    }
    gl_Position = vec4(0.0, 0.0, 0.0, 1.0);
}
