-- Veskarn Creator, build 5: captures the creator's setup.
VeskarnCreator = { build = 5 }
