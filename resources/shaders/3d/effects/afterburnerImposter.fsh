// The flame or nozzle texture at its layer times the alpha, over the lit frame (premultiplied).
in vec2 texCoord;
flat in int material;
flat in float layer;
flat in float alpha;
layout(location = 0) out vec4 fragColor;

void main()
{
    vec4 c = vec4(1.0);
    if (material >= 0 && material < MAX_MATERIAL_COUNT && bindlessValid(materialAt(material).albedoMap))
        c = bindlessTexture2DArray(materialAt(material).albedoMap, vec3(texCoord, layer));
    float a = min(c.a * alpha, 1.0);
    if (a <= 0.0)
        discard;
    fragColor = vec4(c.rgb * a * preexposition, a);
}
