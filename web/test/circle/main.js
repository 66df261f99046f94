// A page whose screen reaches back up to the module that draws it: the build must refuse it.
import { draw } from "./frame.js";

draw();
