// Drives the box with the node-onvif npm client and prints one JSON line per
// step.
//   node node_onvif_client.js <module dir> <device service address> <user> <password> <step>...
// Steps: info, snapshot:<file>, set_time, set_scopes, set_name_scope,
// set_hostname, users, discover. An empty user means no login.
const fs = require('fs');
const [moduleDir, xaddr, user, password, ...steps] = process.argv.slice(2);
const onvif = require(moduleDir + '/node_modules/node-onvif');

const { print, attempt } = require('./client_lines.js').lines();

async function run() {
  const device = new onvif.OnvifDevice({ xaddr, user, pass: password });
  let ready = false;
  for (const step of steps) {
    if (step === 'discover') {
      await attempt(step, async () => (await onvif.startProbe()).map((d) => ({ urn: d.urn, xaddrs: d.xaddrs })));
      continue;
    }
    if (!ready) {
      ready = true;
      await attempt('init', async () => device.init());
    }
    if (step === 'info') {
      const profile = device.getCurrentProfile() || {};
      print('profiles', null, device.getProfileList().map((p) => p.token));
      print('stream_uri', null, profile.stream ? profile.stream.rtsp : null);
      print('snapshot_uri', null, profile.snapshot || null);
      print('xaddrs', null, Object.values(device.services).filter((s) => s && s.xaddr).map((s) => s.xaddr));
    } else if (step.startsWith('snapshot:')) {
      await attempt('snapshot', async () => {
        const res = await device.fetchSnapshot();
        fs.writeFileSync(step.substring(9), res.body);
        return { type: res.headers['content-type'], bytes: res.body.length };
      });
    } else if (step === 'set_time') {
      await attempt(step, async () => {
        await device.services.device.setSystemDateAndTime({
          DateTimeType: 'Manual', DaylightSavings: false, UTCDateTime: new Date(Date.UTC(2032, 6, 8, 9, 10, 11)),
        });
        return 'done';
      });
    } else if (step === 'set_scopes' || step === 'set_name_scope') {
      // The box's own "name:" form, and the standard name scope.
      const scope = step === 'set_scopes' ? 'x name:studio8' : 'onvif://www.onvif.org/name/studioB';
      await attempt(step, async () => {
        await device.services.device.setScopes({ Scopes: [scope] });
        const got = await device.services.device.getScopes();
        return JSON.stringify(got.data);
      });
    } else if (step === 'set_hostname') {
      await attempt(step, async () => {
        await device.services.device.setHostname({ Name: 'studio9' });
        const got = await device.services.device.getHostname();
        return JSON.stringify(got.data);
      });
    } else if (step === 'users') {
      await attempt(step, async () => JSON.stringify((await device.services.device.getUsers()).data));
    }
  }
}

run().then(() => process.exit(0));
