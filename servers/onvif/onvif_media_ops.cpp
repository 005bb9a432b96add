// ONVIF media service: profiles, encoder and source configurations, stream
// and snapshot addresses, the OSD text and the imaging move options.
#include "capture/capture_control.h"
#include "core/config/config.h"
#include "core/log.h"
#include "core/xml_writer.h"
#include "servers/onvif/onvif_ops.h"

namespace {

// Answers the ONVIF media and imaging operations from the capture group's settings: a switch picks
// the action, builds its XML and wraps it in the shared envelope. The templates carry %%name%%
// marks, filled from one stream's settings or from the capture input, so the same encoder text
// serves the profiles and the separate encoder replies. Profile and video encoder tokens end in
// the stream's index, which a client sends back to choose that stream. The OSD text is the one
// setting changed here; a change is saved and restarts the streams.
constexpr int stream_count = 9;
// Has to equal the value that venc_codec holds for a motion JPEG stream; otherwise snapshot_stream
// would find no picture.
constexpr uint32_t codec_mjpeg = 1002;

// Shared by the video and audio encoder configurations, which both end in these elements. The
// session timeout is included because it directly follows the multicast part in each.
const std::string_view multicast_tail =
    "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address><tt:Port>"
    "0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast><tt:SessionTimeout>PT0S</"
    "tt:SessionTimeout>";

// Returns a template, not finished XML: the index, picture size and frame rate are still marks.
// Callers must run fill_stream over the result, or the marks go out to the client as text.
std::string video_encoder_content() {
  return std::string(
             "<tt:Name>VideoEncoderConfig%%index%%</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>H264</"
             "tt:Encoding><tt:Resolution><tt:Width>%%video_width%%</tt:Width><tt:Height>%%video_height%%</"
             "tt:Height></tt:Resolution><tt:Quality>5</tt:Quality><tt:RateControl><tt:FrameRateLimit>%%video_"
             "framerate%%</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval><tt:BitrateLimit>512</"
             "tt:BitrateLimit></tt:RateControl><tt:H264><tt:GovLength>30</tt:GovLength><tt:H264Profile>Baseline</"
             "tt:H264Profile></tt:H264>") +
         std::string(multicast_tail);
}

// Holds no marks, so it is written without filling. The figures belong together: 8000 samples a
// second at 8 bits each make 64 kbit/s.
std::string audio_encoder_content() {
  return "<tt:Name>AudioEncoderConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>G711</tt:Encoding><tt:"
         "Bitrate>64</tt:Bitrate><tt:SampleRate>8</tt:SampleRate>" +
         std::string(multicast_tail);
}

// Stops before the Bounds element on purpose of its users: a profile adds bounds with the stream's
// picture size, the video source replies add bounds with the size of the capture input.
const std::string_view video_source_content =
    "<tt:Name>VideoSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>VideoSourceToken</"
    "tt:SourceToken>";

// The nested encoder text uses the same mark names as the parts around it, so a single fill_stream
// sets names, tokens, bounds and resolution alike. The audio encoder is spelled out here instead
// of taken from audio_encoder_content, because a profile shows the rate from the settings.
std::string profile_content() {
  return "<tt:Name>Stream%%index%%</tt:Name><tt:VideoSourceConfiguration token=\"VideoSourceToken\">" +
         std::string(video_source_content) +
         "<tt:Bounds height=\"%%video_height%%\" width=\"%%video_width%%\" y=\"0\" x=\"0\"></tt:Bounds></"
         "tt:VideoSourceConfiguration><tt:AudioSourceConfiguration token=\"AudioSourceToken\"><tt:Name>"
         "AudioSourceConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken</tt:SourceToken></"
         "tt:AudioSourceConfiguration><tt:VideoEncoderConfiguration token=\"XVEncoderToken%%index%%\">" +
         video_encoder_content() +
         "</tt:VideoEncoderConfiguration><tt:AudioEncoderConfiguration token=\"XAEncoderToken\"><tt:Name>"
         "AudioEncoderConfig</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>G711</tt:Encoding><tt:Bitrate>%%audio_"
         "bitrate%%</tt:Bitrate><tt:SampleRate>%%audio_samplerate%%</tt:SampleRate>" +
         std::string(multicast_tail) + "</tt:AudioEncoderConfiguration>";
}

bool is_profile_stream(int s) {
  const stream_config& st = group_cfg().streams[s];
  // A stream counts as a profile only when it is both encoded and served over RTSP. The profile
  // list, the single profile and the list of video encoders all use this test, so they agree on
  // which streams exist.
  return st.venc_enable && st.rtsp_enable;
}

// The 8 kHz switch wins over the configured rate, and a rate of zero also falls back to 8000. With
// aenc_samplerate at 48000 the result is 8000 when the switch is on and 48000 when it is off.
uint32_t audio_rate() {
  const group_config& g = group_cfg();
  if (g.rtsp_g711_8k) return 8000;
  return g.aenc_samplerate ? g.aenc_samplerate : 8000;
}

// May run on text that lacks some of the marks: fill_placeholder leaves the text alone when its
// key is not found, as with the audio marks in a plain video encoder configuration.
void fill_stream(std::string& text, int s) {
  const stream_config& st = group_cfg().streams[s];
  fill_placeholder(text, "index", s);
  const picture_size size = config_stream_size(s);
  fill_placeholder(text, "video_width", size.width);
  fill_placeholder(text, "video_height", size.height);
  fill_placeholder(text, "video_framerate", st.venc_framerate);
  fill_placeholder(text, "audio_samplerate", audio_rate());
  // G.711 has 8 bits a sample, so 8000 samples a second give 64000. The long long factor keeps the
  // product from wrapping in 32 bits.
  fill_placeholder(text, "audio_bitrate", audio_rate() * 8LL);
}

// Uses the same mark names as fill_stream but takes the size of the capture input. The first of
// the two to run uses up the marks, so a text must go through only the one that is meant.
void fill_input_size(std::string& text) {
  fill_placeholder(text, "video_width", group_cfg().vi_cap_width);
  fill_placeholder(text, "video_height", group_cfg().vi_cap_height);
}

std::string profile_element(const char* element, int s) {
  // The element name differs between the list and the single reply while the content is the same.
  // The wrapper is added before the filling so that the token gets its index too: stream 2 gives
  // XProfile2, Stream2 and XVEncoderToken2.
  std::string text = std::string("<trt:") + element + " fixed=\"true\" token=\"XProfile%%index%%\">" +
                     profile_content() + "</trt:" + element + ">";
  fill_stream(text, s);
  return text;
}

// The response name comes without its prefix and is used for both the opening and the closing tag.
// The content goes in unescaped, so it must be finished XML; an empty one leaves a valid, empty
// response element.
void write_wrapped(onvif_reply& out, std::string_view response, const std::string& content) {
  out.text += envelope_head;
  out.text += "<SOAP-ENV:Body><trt:";
  out.text += response;
  out.text += ">";
  out.text += content;
  out.text += "</trt:";
  out.text += response;
  out.text += "></SOAP-ENV:Body>";
  out.text += envelope_tail;
}

// For bodies that bring their own Body element, such as those whose response is not in the trt
// namespace.
void write_envelope(onvif_reply& out, std::string_view body) {
  out.text += envelope_head;
  out.text += body;
  out.text += envelope_tail;
}

// The address is put in as it is, so the caller must have escaped it. An empty one gives an empty
// Uri element, the answer for a stream that has no such address.
std::string media_uri_body(const char* response, const std::string& uri) {
  return std::string("<SOAP-ENV:Body><trt:") + response + "><trt:MediaUri><tt:Uri>" + uri +
         "</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:InvalidAfterReboot>false</"
         "tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:" +
         response + "></SOAP-ENV:Body>";
}

// The JPEG picture of stream s when it makes one, else of the first stream
// that does; -1 when none does.
int snapshot_stream(int s) {
  // All three must hold: the encoder runs, it makes motion JPEG, and the picture is offered over
  // HTTP.
  auto makes_jpeg = [](int k) {
    const stream_config& st = group_cfg().streams[k];
    return st.venc_enable && st.venc_codec == codec_mjpeg && st.http_jpg_enable;
  };
  // The sign is tested first, so a negative number never reaches the array. If stream 0 is asked
  // for but makes H.264, and stream 2 is the first to make pictures, the loop below returns 2.
  if (s >= 0 && makes_jpeg(s)) return s;
  for (int k = 0; k < stream_count; ++k)
    if (makes_jpeg(k)) return k;
  return -1;
}

std::string osd_color() {
  return "<tt:Color X=\"0.000000\" Y=\"0.000000\" Z=\"0.000000\" Colorspace=\"" + std::string(ycbcr_colorspace) +
         "\" />";
}

void get_osds(onvif_reply& out) {
  // Opens the Position element and leaves it open: each of the two OSDs below adds its own Pos and
  // closes it.
  std::string head =
      "<tt:VideoSourceConfigurationToken>VideoSourceToken</tt:VideoSourceConfigurationToken><tt:Type>Text</"
      "tt:Type><tt:Position><tt:Type>Custom</tt:Type>";
  std::string body = "<SOAP-ENV:Body><trt:GetOSDsResponse><trt:OSDs token=\"OsdToken_101\">" + head +
                     "<tt:Pos x=\"-1.000000\" y=\"0.888889\" /></tt:Position><tt:TextString><tt:Type>DateAndTime</"
                     "tt:Type><tt:DateFormat>yyyy/MM/dd</tt:DateFormat><tt:TimeFormat>HH:mm:ss</tt:TimeFormat><tt:"
                     "FontSize>32</tt:FontSize><tt:FontColor>" +
                     osd_color() +
                     "</tt:FontColor><tt:Extension><tt:ChannelName>false</tt:ChannelName></tt:Extension></"
                     "tt:TextString></trt:OSDs><trt:OSDs token=\"OsdToken_100\">" +
                     head +
                     "<tt:Pos x=\"0.818182\" y=\"0.888889\" /></tt:Position><tt:TextString><tt:Type>Plain</"
                     "tt:Type><tt:FontSize>32</tt:FontSize><tt:FontColor>" +
                     osd_color() +
                     "</tt:FontColor><tt:PlainText>%%channel_name%%</tt:PlainText><tt:Extension><tt:ChannelName>"
                     "true</tt:ChannelName></tt:Extension></tt:TextString></trt:OSDs></trt:GetOSDsResponse></"
                     "SOAP-ENV:Body>";
  // The one part of the reply that comes from the settings. It is the field set_osd writes, so a
  // text set by a client is what this returns afterwards.
  fill_placeholder(body, "channel_name", xml_escape(config_text(group_cfg().streams[0].osd[1].txt)));
  write_envelope(out, body);
}

void set_osd(const onvif_request& r, onvif_reply& out) {
  element_text text = read_set_osd_text(r.body);
  // A reference into the live settings, not a copy: storing through it changes what config_save
  // writes and what get_osds reads.
  std::string& channel_name = group_cfg().streams[0].osd[1].txt;
  // The found flag tells a request without a text from one with an empty text, so an empty text
  // can clear the label while a missing one changes nothing. The comparison spares a save and a
  // stream restart when the text is already set.
  if (text.found && text.value != config_text(channel_name)) {
    // A refused text ends here, before the save and the restart, and the fault replaces whatever
    // the reply held.
    if (!config_store_text(channel_name, text.value)) {
      out.text = soap_fault("SOAP-ENV:Sender", "ter:InvalidArgVal", "The value holds a line break");
      out.status = 400;
      return;
    }
    config_save();
    log_info("onvif set osd");
    // Comes after the store and the save, so the streams start again with the new text in place.
    restart_streams();
  }
  write_envelope(out, "<SOAP-ENV:Body><tds:SetOSDResponse></tds:SetOSDResponse></SOAP-ENV:Body>");
}

}  // namespace

void onvif_media_operation(onvif_action action, const onvif_request& r, onvif_reply& out) {
  switch (action) {
    case onvif_action::get_profiles: {
      std::string content;
      // Profiles are listed in the order of their stream index. When no stream qualifies, the
      // response element is sent empty.
      for (int s = 0; s < stream_count; ++s)
        if (is_profile_stream(s)) content += profile_element("Profiles", s);
      return write_wrapped(out, "GetProfilesResponse", content);
    }
    case onvif_action::get_profile: {
      int n = token_number(r.body, "XProfile");
      // Without a usable number in the token nothing is written, and the reply stays as the caller
      // passed it in.
      if (n < 0) return;
      // A stream that is switched off gives a response without a profile in it, not a fault.
      return write_wrapped(out, "GetProfileResponse", is_profile_stream(n) ? profile_element("Profile", n) : "");
    }
    case onvif_action::get_stream_uri: {
      int n = token_number(r.body, "XProfile");
      if (n < 0) return;
      std::string uri;
      // A stream that is not served over RTSP keeps the empty address. The scheme is rtsp whatever
      // web scheme the request came with, and the port is the box's RTSP port.
      if (group_cfg().streams[n].rtsp_enable)
        uri = url_base("rtsp", r.address, int(box_cfg().p_rtsp_port)) +
              xml_escape(config_text(group_cfg().streams[n].rtsp_uri));
      return write_envelope(out, media_uri_body("GetStreamUriResponse", uri));
    }
    case onvif_action::get_snapshot_uri: {
      int n = token_number(r.body, "XProfile");
      if (n < 0) return;
      // May be another stream than the one asked for: a client that wants a snapshot of an H.264
      // profile gets the address of the first stream that makes JPEG pictures.
      int s = snapshot_stream(n);
      std::string uri;
      // The picture comes from the web server, so its address takes the request's web scheme and
      // HTTP port, unlike the stream address above.
      if (s >= 0)
        uri = url_base(r.web_scheme, r.address, r.http_port) +
              xml_escape(config_text(group_cfg().streams[s].http_jpg_uri));
      return write_envelope(out, media_uri_body("GetSnapshotUriResponse", uri));
    }
    case onvif_action::get_audio_encoder_configuration_options:
      return write_envelope(
          out,
          "<SOAP-ENV:Body><trt:GetAudioEncoderConfigurationOptionsResponse><trt:Options><tt:Options><tt:Encoding>"
          "G711</tt:Encoding><tt:BitrateList><tt:Items>64</tt:Items></tt:BitrateList><tt:SampleRateList><tt:Items>8</"
          "tt:Items></tt:SampleRateList></tt:Options></trt:Options></trt:GetAudioEncoderConfigurationOptionsResponse>"
          "</SOAP-ENV:Body>");
    case onvif_action::get_video_encoder_configuration_options:
      return write_envelope(
          out,
          "<SOAP-ENV:Body><trt:GetVideoEncoderConfigurationOptionsResponse><trt:Options><tt:QualityRange><tt:Min>1</"
          "tt:Min><tt:Max>5</tt:Max></tt:QualityRange><tt:H264><tt:ResolutionsAvailable><tt:Width>1920</"
          "tt:Width><tt:Height>1080</tt:Height></tt:ResolutionsAvailable><tt:ResolutionsAvailable><tt:Width>1280</"
          "tt:Width><tt:Height>720</tt:Height></tt:ResolutionsAvailable><tt:GovLengthRange><tt:Min>1</tt:Min><tt:"
          "Max>300</tt:Max></tt:GovLengthRange><tt:FrameRateRange><tt:Min>1</tt:Min><tt:Max>30</tt:Max></"
          "tt:FrameRateRange><tt:EncodingIntervalRange><tt:Min>1</tt:Min><tt:Max>1</tt:Max></"
          "tt:EncodingIntervalRange><tt:H264ProfilesSupported>Baseline</tt:H264ProfilesSupported><tt:"
          "H264ProfilesSupported>Main</tt:H264ProfilesSupported></tt:H264></trt:Options></"
          "trt:GetVideoEncoderConfigurationOptionsResponse></SOAP-ENV:Body>");
    case onvif_action::get_audio_encoder_configurations:
      // The list and the single reply share one text because there is a single audio encoder
      // token, and a client's token is not looked at.
      return write_wrapped(out, "GetAudioEncoderConfigurationsResponse",
                           "<trt:Configurations token=\"XAEncoderToken\">" + audio_encoder_content() +
                               "</trt:Configurations>");
    case onvif_action::get_audio_encoder_configuration:
      return write_wrapped(out, "GetAudioEncoderConfigurationResponse",
                           "<trt:Configuration token=\"XAEncoderToken\">" + audio_encoder_content() +
                               "</trt:Configuration>");
    case onvif_action::get_video_encoder_configurations: {
      std::string content;
      for (int s = 0; s < stream_count; ++s) {
        if (!is_profile_stream(s)) continue;
        std::string one =
            "<trt:Configurations token=\"XVEncoderToken%%index%%\">" + video_encoder_content() + "</trt:Configurations>";
        // Each configuration is filled before it joins the others. Filling the joined text would
        // put the first stream's index and size into every entry.
        fill_stream(one, s);
        content += one;
      }
      return write_wrapped(out, "GetVideoEncoderConfigurationsResponse", content);
    }
    case onvif_action::get_video_encoder_configuration: {
      // The number behind this token is the same stream index as in a profile token; only the
      // prefix differs.
      int n = token_number(r.body, "XVEncoderToken");
      if (n < 0) return;
      std::string one =
          "<trt:Configuration token=\"XVEncoderToken%%index%%\">" + video_encoder_content() + "</trt:Configuration>";
      fill_stream(one, n);
      return write_wrapped(out, "GetVideoEncoderConfigurationResponse", one);
    }
    case onvif_action::get_audio_source_configurations:
      return write_wrapped(out, "GetAudioSourceConfigurationsResponse",
                           "<trt:Configurations token=\"AudioSourceToken\"><tt:Name>AudioSourceConfig</tt:Name><tt:"
                           "UseCount>2</tt:UseCount><tt:SourceToken>AudioSourceToken</tt:SourceToken></"
                           "trt:Configurations>");
    case onvif_action::get_video_source_configurations:
    case onvif_action::get_video_source_configuration: {
      // Both actions send the same source and differ only in the element and response names. The
      // request's token is not read, since the box names a single video source.
      bool plural = action == onvif_action::get_video_source_configurations;
      const char* element = plural ? "Configurations" : "Configuration";
      std::string one = std::string("<trt:") + element + " token=\"VideoSourceToken\">" +
                        std::string(video_source_content) +
                        "<tt:Bounds x=\"0\" y=\"0\" width=\"%%video_width%%\" height=\"%%video_height%%\"/></trt:" +
                        element + ">";
      // The source shows the size of the capture input, whereas the bounds inside a profile show
      // the size of its stream.
      fill_input_size(one);
      return write_wrapped(out,
                           plural ? "GetVideoSourceConfigurationsResponse" : "GetVideoSourceConfigurationResponse",
                           one);
    }
    case onvif_action::get_video_sources: {
      std::string one =
          "<trt:VideoSources token=\"VideoSourceToken\"><tt:Framerate>%%video_fps%%</tt:Framerate><tt:Resolution><tt:"
          "Width>%%video_width%%</tt:Width><tt:Height>%%video_height%%</tt:Height></tt:Resolution><tt:Imaging><tt:"
          "Brightness>50</tt:Brightness><tt:ColorSaturation>50</tt:ColorSaturation><tt:Contrast>50</tt:Contrast><tt:"
          "BacklightCompensation><tt:Mode>OFF</tt:Mode><tt:Level>0</tt:Level></tt:BacklightCompensation><tt:"
          "Exposure><tt:Mode>AUTO</tt:Mode><tt:Priority>LowNoise</tt:Priority><tt:Window bottom=\"0\" top=\"0\" "
          "right=\"0\" left=\"0\"/><tt:MinExposureTime>10</tt:MinExposureTime><tt:MaxExposureTime>40000</"
          "tt:MaxExposureTime><tt:MinGain>0</tt:MinGain><tt:MaxGain>100</tt:MaxGain><tt:MinIris>0</tt:MinIris><tt:"
          "MaxIris>0</tt:MaxIris><tt:ExposureTime>40000</tt:ExposureTime><tt:Gain>100</tt:Gain><tt:Iris>0</tt:Iris></"
          "tt:Exposure><tt:IrCutFilter>AUTO</tt:IrCutFilter><tt:Sharpness>50</tt:Sharpness><tt:WideDynamicRange><tt:"
          "Mode>OFF</tt:Mode><tt:Level>0</tt:Level></tt:WideDynamicRange><tt:WhiteBalance><tt:Mode>AUTO</tt:Mode><tt:"
          "CrGain>0</tt:CrGain><tt:CbGain>0</tt:CbGain></tt:WhiteBalance></tt:Imaging></trt:VideoSources>";
      // Frame rate and size come from the capture settings; the imaging values in the template are
      // fixed text and do not follow any setting.
      fill_placeholder(one, "video_fps", group_cfg().vi_cap_framerate);
      fill_input_size(one);
      return write_wrapped(out, "GetVideoSourcesResponse", one);
    }
    case onvif_action::get_osd_options:
      return write_envelope(
          out,
          "<SOAP-ENV:Body><trt:GetOSDOptionsResponse><trt:OSDOptions><tt:MaximumNumberOfOSDs Total=\"10\" "
          "Image=\"4\" PlainText=\"5\" Date=\"1\" Time=\"1\" DateAndTime=\"1\"></tt:MaximumNumberOfOSDs><tt:Type>"
          "Text</tt:Type><tt:PositionOption>UpperLeft</tt:PositionOption><tt:PositionOption>LowerLeft</"
          "tt:PositionOption><tt:PositionOption>Custom</tt:PositionOption><tt:TextOption><tt:Type>Plain</"
          "tt:Type><tt:Type>Date</tt:Type><tt:Type>Time</tt:Type><tt:Type>DateAndTime</tt:Type><tt:FontSizeRange><tt:"
          "Min>8</tt:Min><tt:Max>72</tt:Max></tt:FontSizeRange><tt:DateFormat>MM/dd/yyyy</tt:DateFormat><tt:"
          "DateFormat>dd/MM/yyyy</tt:DateFormat><tt:DateFormat>yyyy/MM/dd</tt:DateFormat><tt:DateFormat>yyyy-MM-dd</"
          "tt:DateFormat><tt:TimeFormat>hh:mm:ss tt</tt:TimeFormat><tt:TimeFormat>HH:mm:ss</tt:TimeFormat><tt:"
          "FontColor><tt:Color><tt:ColorspaceRange><tt:X><tt:Min>0.000000</tt:Min><tt:Max>255.000000</tt:Max></"
          "tt:X><tt:Y><tt:Min>0.000000</tt:Min><tt:Max>255.000000</tt:Max></tt:Y><tt:Z><tt:Min>0.000000</tt:Min><tt:"
          "Max>255.000000</tt:Max></tt:Z><tt:Colorspace>http://www.onvif.org/ver10/colorspace/YCbCr</"
          "tt:Colorspace></tt:ColorspaceRange></tt:Color></tt:FontColor></tt:TextOption></trt:OSDOptions></"
          "trt:GetOSDOptionsResponse></SOAP-ENV:Body>");
    case onvif_action::get_osds: return get_osds(out);
    case onvif_action::set_osd: return set_osd(r, out);
    case onvif_action::get_move_options:
      // An empty MoveOptions element tells the client that no focus moves are on offer.
      return write_envelope(out,
                            "<SOAP-ENV:Body><timg:GetMoveOptionsResponse><timg:MoveOptions></timg:MoveOptions></"
                            "timg:GetMoveOptionsResponse></SOAP-ENV:Body>");
    // The end of the line for actions that neither this switch nor run_onvif_action names: the
    // reply stays untouched, and the caller has to deal with one that gained no text.
    default: return;
  }
}
