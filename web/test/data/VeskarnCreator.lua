VeskarnCreatorDB = {
	["settings"] = {
		["minimap"] = {
			["hide"] = true,
			["angle"] = 215.5,
		},
	},
	["capture"] = {
		["version"] = 6,
		["client"] = "11.0.7",
		["screenHeight"] = 1440,
		["addons"] = {
			["Details"] = true,
			["Plater"] = true,
			["OrvenUI"] = true,
			["BigWigs"] = true,
			["My Tweaks!"] = true,
			["VeskarnUI"] = true,
			["veskarncreator"] = true,
			["VeskarnUI_Data"] = true,
			["WeakAuras"] = true,
		},
		["profiles"] = {
			["Plater"] = {
				["ultrawide"] = {
					["name"] = "Veskarn Wide",
					["import"] = "!PLATER:uw",
					["addonVersion"] = 12,
				},
				["1440p"] = {
					["name"] = "Veskarn",
					["import"] = "!PLATER:\"quoted\"\\slash",
					["addonVersion"] = "Plater-v600.0",
				},
				["1080p"] = {
					["name"] = "Veskarn 1080",
					["import"] = "!PLATER:1080",
					["addonVersion"] = "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv",
				},
			},
			["Details"] = {
				["all"] = {
					["name"] = "Veskarn - Details",
					["import"] = "!DETAILS:abc",
				},
			},
			["WeakAuras"] = {
			},
			["My Tweaks!"] = {
				["all"] = {
					["name"] = "Tweaks été",
					["import"] = "return {\n  scale = 0.9,\n}",
					["addonVersion"] = "1.0 beta",
				},
			},
		},
		["layouts"] = {
			["ultrawide"] = {
				["name"] = "Veskarn UW",
				["import"] = "1 40 0 0 uw",
			},
			["1440p"] = {
				["name"] = "Veskarn",
				["import"] = "1 40 0 0 qhd",
			},
			["1080p"] = {
				["name"] = "Veskarn 1080",
				["import"] = "1 40 0 0 fhd",
			},
		},
		["character"] = "Véskarn",
		["realm"] = "Argent Dawn",
		["at"] = 1765432100,
		["modules"] = {
			["OrvenUI"] = {
				["off"] = {
					["OrvenUI_Chat"] = true,
					["OrvenUI_Bags"] = true,
				},
				["skin"] = 2,
			},
		},
		["cooldowns"] = {
			["MAGE_63"] = {
				["class"] = "MAGE",
				["spec"] = 63,
				["name"] = "Mage (Fire)",
				["import"] = "CDM:mage-fire",
				["at"] = 1765432000,
			},
			["PALADIN"] = {
				["class"] = "PALADIN",
				["name"] = "Paladin",
				["import"] = "CDM:paladin",
				["at"] = 1765431000,
			},
			["c_65646545"] = {
				["class"] = "WARRIOR",
				["spec"] = 72,
				["name"] = "Warrior (Raid)",
				["import"] = "CDM:fury-raid",
				["at"] = 1765430000,
			},
			["WARRIOR_71"] = {
				["class"] = "WARRIOR",
				["spec"] = 71,
				["name"] = "Warrior (Arms)",
				["import"] = "CDM:arms",
				["at"] = 1765429000,
			},
		},
		["macros"] = {
			{
				["scope"] = "general",
				["key"] = "m_0a1b2c3d",
				["name"] = "Pull",
				["body"] = "/pull 10\n/say Pulling!",
				["icon"] = 134400,
				["preview"] = 134401,
			}, -- [1]
			{
				["scope"] = "WARRIOR",
				["key"] = "m_deadbeef",
				["name"] = "Charge!",
				["body"] = "/cast Charge\n/s Ça va",
				["icon"] = 132337,
			}, -- [2]
			{
				["scope"] = "MAGE",
				["key"] = "m_00000001",
				["name"] = "Charge!",
				["body"] = "",
				["icon"] = 1,
			}, -- [3]
		},
	},
}
VeskarnCreatorCharDB = {
	["seen"] = 3,
}
