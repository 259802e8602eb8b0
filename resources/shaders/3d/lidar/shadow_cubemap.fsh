// Depth of a lidar cube map: the distance from the sensor over the range (1 at and beyond it).
in vec3 sensorPosition;

layout(location = 22) uniform float shadowMapMeterSize;

void main()
{
    gl_FragDepth = clamp(length(sensorPosition) / shadowMapMeterSize, 0.0, 1.0);
}
