-- Coloured lights on enemy nameplates.
Lanterns = {}
