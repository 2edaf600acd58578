'use strict';
// setCornerRadius(handle, radius): `npm install` builds the addon into build/.
module.exports = require('./build/window_corners.node');
