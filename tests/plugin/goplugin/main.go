// ferrow-goplugin: a parser plugin written the way parser authors write
// them, on hashicorp/go-plugin, for ferrow's tests and benchmarks.
//
//	ferrow-goplugin [flags] parse|echo
//
// parse: each entry's line is a JSON object {"users":[...],"seq":N}; it
// becomes one event per user, joined by the batch separator.
// echo: each entry's line is returned unchanged.
//
// -fail-file: every call fails while this file exists.
// -crash-marker: a line with "crash":true makes the program exit with status
// 3 once (the marker file remembers it); later it is parsed as usual.
package main

import (
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"os"
	"runtime/debug"

	"github.com/hashicorp/go-plugin"
	"google.golang.org/grpc"
)

// Request and Response of service proto.Parser: one bytes field "content"
// (field 1) each. Written out rather than generated: golang/protobuf 1.3
// marshals from the struct tags.
type Request struct {
	Content []byte `protobuf:"bytes,1,opt,name=content,proto3" json:"content,omitempty"`
}

func (m *Request) Reset()         { *m = Request{} }
func (m *Request) String() string { return string(m.Content) }
func (*Request) ProtoMessage()    {}

type Response struct {
	Content []byte `protobuf:"bytes,1,opt,name=content,proto3" json:"content,omitempty"`
}

func (m *Response) Reset()         { *m = Response{} }
func (m *Response) String() string { return string(m.Content) }
func (*Response) ProtoMessage()    {}

type parserServer interface {
	Parse(context.Context, *Request) (*Response, error)
}

func parseHandler(srv interface{}, ctx context.Context, dec func(interface{}) error, _ grpc.UnaryServerInterceptor) (interface{}, error) {
	in := new(Request)
	if err := dec(in); err != nil {
		return nil, err
	}
	return srv.(parserServer).Parse(ctx, in)
}

var parserDesc = grpc.ServiceDesc{
	ServiceName: "proto.Parser",
	HandlerType: (*parserServer)(nil),
	Methods:     []grpc.MethodDesc{{MethodName: "Parse", Handler: parseHandler}},
	Streams:     []grpc.StreamDesc{},
	Metadata:    "parser.proto",
}

type parser struct {
	mode        string
	sep         []byte
	indexSep    []byte
	batchSep    []byte
	failFile    string
	crashMarker string
}

type line struct {
	Users []string `json:"users"`
	Seq   int64    `json:"seq"`
	Crash bool     `json:"crash"`
}

func exists(path string) bool {
	if path == "" {
		return false
	}
	_, err := os.Stat(path)
	return err == nil
}

func (p *parser) Parse(_ context.Context, req *Request) (*Response, error) {
	if exists(p.failFile) {
		return nil, errors.New("parser failing on purpose")
	}
	entries := bytes.Split(req.Content, p.sep)
	out := make([]byte, 0, len(req.Content)+len(req.Content)/2)
	for i, e := range entries {
		if i > 0 {
			out = append(out, p.sep...)
		}
		index, text := []byte(nil), e
		if k := bytes.Index(e, p.indexSep); k >= 0 {
			index, text = e[:k], e[k+len(p.indexSep):]
		}
		if p.mode == "echo" {
			out = append(out, text...)
			continue
		}
		var l line
		if err := json.Unmarshal(text, &l); err != nil {
			out = append(out, text...) // left for the host to reject
			continue
		}
		if l.Crash && p.crashMarker != "" && !exists(p.crashMarker) {
			os.WriteFile(p.crashMarker, []byte("crashed\n"), 0o644)
			fmt.Fprintln(os.Stderr, "crashing on purpose")
			os.Exit(3)
		}
		for j, u := range l.Users {
			if j > 0 {
				out = append(out, p.batchSep...)
			}
			ev, _ := json.Marshal(map[string]interface{}{
				"#account_id": u,
				"#type":       "track",
				"#time":       "2024-01-01 00:00:00.000",
				"#event_name": "parsed",
				"properties":  map[string]interface{}{"seq": l.Seq, "source": string(index)},
			})
			out = append(out, ev...)
		}
	}
	return &Response{Content: out}, nil
}

type parserPlugin struct {
	plugin.NetRPCUnsupportedPlugin
	impl *parser
}

func (p *parserPlugin) GRPCServer(_ *plugin.GRPCBroker, s *grpc.Server) error {
	s.RegisterService(&parserDesc, p.impl)
	return nil
}

func (p *parserPlugin) GRPCClient(context.Context, *plugin.GRPCBroker, *grpc.ClientConn) (interface{}, error) {
	return nil, errors.New("host side only")
}

func main() {
	p := &parser{}
	version := flag.Uint("version", 1, "application protocol version")
	cookieKey := flag.String("cookie-key", "FERROW_PLUGIN", "magic cookie key")
	cookieValue := flag.String("cookie-value", "parser", "magic cookie value")
	sep := flag.String("sep", "::", "entry separator")
	indexSep := flag.String("index-sep", "|qv|", "index separator")
	batchSep := flag.String("batch-sep", "\x01", "batch separator")
	flag.StringVar(&p.failFile, "fail-file", "", "fail every call while this file exists")
	flag.StringVar(&p.crashMarker, "crash-marker", "", "crash once on a crash line")
	flag.Parse()
	p.mode = flag.Arg(0)
	if p.mode != "echo" && p.mode != "parse" {
		fmt.Fprintln(os.Stderr, "usage: ferrow-goplugin [flags] parse|echo")
		os.Exit(2)
	}
	p.sep, p.indexSep, p.batchSep = []byte(*sep), []byte(*indexSep), []byte(*batchSep)
	// Every call allocates buffers of the batch's size: a lazier collector
	// halves the plugin's CPU time.
	if os.Getenv("GOGC") == "" {
		debug.SetGCPercent(400)
	}
	plugin.Serve(&plugin.ServeConfig{
		HandshakeConfig: plugin.HandshakeConfig{
			ProtocolVersion:  *version,
			MagicCookieKey:   *cookieKey,
			MagicCookieValue: *cookieValue,
		},
		Plugins:    plugin.PluginSet{"parser": &parserPlugin{impl: p}},
		GRPCServer: plugin.DefaultGRPCServer,
	})
}
