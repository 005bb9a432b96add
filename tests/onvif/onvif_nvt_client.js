// Drives the box with the onvif-nvt npm client and prints one JSON line per
// step.
//   node onvif_nvt_client.js <module dir> <host> <port> <user> <password> <step>...
// Steps: set_hostname, users, clock_off (from then on the client takes the
// box's clock for an hour ahead of what it says, so its UsernameTokens are
// out of time and only its Digest header, sent on the challenge, can log it
// in). The client connects first (reading identity, services, profiles and
// scopes); an empty user means no login.
const [moduleDir, host, port, user, password, ...steps] = process.argv.slice(2);
const OnvifManager = require(moduleDir + '/node_modules/onvif-nvt');

// The client rejects with the whole HTTP response where the box did not answer 200.
const { print, attempt } = require('./client_lines.js').lines((err) =>
  err.statusCode ? 'HTTP ' + err.statusCode + ' ' + String(err.body || '') : String(err.message || err));

async function run() {
  let camera = null;
  await attempt('connect', async () => {
    camera = await OnvifManager.connect(host, Number(port), user || null, password || null);
    return camera.getInformation();
  });
  if (!camera) return;
  for (const step of steps) {
    if (step === 'set_hostname') {
      await attempt(step, async () => {
        await camera.core.setHostname('studio10');
        const got = await camera.core.getHostname();
        return JSON.stringify(got.data);
      });
    } else if (step === 'clock_off') {
      camera.core.timeDiff += 3600 * 1000;
      print(step, null, camera.core.timeDiff);
    } else if (step === 'users') {
      await attempt(step, async () => JSON.stringify((await camera.core.getUsers()).data));
    }
  }
}

run().then(() => process.exit(0));
