-- Tidemark 2.4.0: unit frames and bars.
local addon = {}
addon.version = "2.4.0"
Tidemark = addon
