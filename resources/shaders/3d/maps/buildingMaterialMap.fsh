layout(location = 0) out float buildingMask;

void main()
{
    buildingMask = 1.0;
}
