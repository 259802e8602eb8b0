// Sky and sun seen from the camera: the in-scattered light of the view ray from the tables plus the sun disc and
// glow behind the air, lit by the frame's main light and scaled by the frame's exposure.
in vec3 viewRay;
out vec4 color;

void main()
{
    vec3 viewDir = normalize(viewRay);
    vec3 lightDir;
    float intensity = getMainLightIntensityDirection(lightDir);
    vec3 transmittance, inscattered;
    vec2 range;
    getTransmittedAndInscattered(vec3(0.0), viewDir, lightDir, true, transmittance, inscattered, range);
    vec3 sky = intensity * inscattered;
    vec2 ground;
    bool hitsGround = getEarthIntersection(viewDir, ground) && ground.x > 0.0;
    if (!hitsGround && moonFlag == 0.0)
        sky += transmittance * drawSun(viewDir, camera.sunDirection.xyz, -camera.earthCenter.xyz);
    color = vec4(sky * preexposition, 1.0);
}
